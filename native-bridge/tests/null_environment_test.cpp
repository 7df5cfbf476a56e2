// A null JNI environment ends the process with a report, before anything else is touched.
#include <jni.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

extern "C" {
// Declared here rather than taken from a header, so the signatures must be kept equal to the
// definitions: with C linkage the linker matches names alone, and a wrong parameter list would
// still link. `_00024` is JNI's escape for the `$` of a nested class name.
void Java_b_ZarnNative_runCallback(JNIEnv*, jclass, jstring, jobject);
jobjectArray Java_b_ZarnNative_readExcel(JNIEnv*, jclass, jstring);
jint Java_b_ZarnNative_convertDocx(JNIEnv*, jclass, jstring, jobjectArray, jstring);
jlong Java_b_ZarnNative_00024ExcelWriter_init(JNIEnv*, jclass, jstring, jstring, jobjectArray);
jint Java_b_ZarnNative_00024ExcelWriter_write(JNIEnv*, jclass, jlong, jobjectArray);
void Java_b_ZarnNative_00024ExcelWriter_close(JNIEnv*, jclass, jlong);
}

TEST(NullEnvironmentDeathTest, EveryCheckingExportAbortsWithAReport) {
    // The threadsafe style starts the test binary again for a death check instead of only forking,
    // so threads running in the parent cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<std::string, std::function<void()>>> exports{
        {"runCallback", [] { Java_b_ZarnNative_runCallback(nullptr, nullptr, nullptr, nullptr); }},
        {"readExcel", [] { Java_b_ZarnNative_readExcel(nullptr, nullptr, nullptr); }},
        {"convertDocx", [] { Java_b_ZarnNative_convertDocx(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"ExcelWriter.init", [] { Java_b_ZarnNative_00024ExcelWriter_init(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        // Handle 0 would be answered without the environment, were it not checked first.
        {"ExcelWriter.write", [] { Java_b_ZarnNative_00024ExcelWriter_write(nullptr, nullptr, 0, nullptr); }},
        {"ExcelWriter.close", [] { Java_b_ZarnNative_00024ExcelWriter_close(nullptr, nullptr, 0); }},
    };
    for (const auto& [name, call] : exports) {
        SCOPED_TRACE(name);
        // The expected text is a regular expression; the name in front ties the report to the
        // export that wrote it.
        EXPECT_DEATH(call(), name + ": null JNI environment");
    }
}
