// The eight exports of the library: the native methods of b.ZarnNative and of its nested class
// ExcelWriter. Each but `add` checks its environment (where it must) and runs inside the frame's
// failure catcher; the work itself lives in JNI-free modules.
#include "docx.hpp"
#include "excel_writer.hpp"
#include "frame.hpp"
#include "modified_utf8.hpp"
#include "sheet/read_excel_col.hpp"

#include <jni.h>

#include <cstdint>
#include <vector>

using namespace vandrelix::native;

namespace {

constexpr std::string_view secret = "山水花鸟鱼";
constexpr std::string_view greeting_prefix = "Hello from native code, ";

std::string call_line(std::string_view input) {
    std::string line = "Received input from Java: ";
    line += input;
    line += '\n';
    return line;
}

// Calls callback.onResult(greeting), looked up on the callback's own class.
void call_on_result(JNIEnv* env, jobject callback, jstring greeting) {
    if (callback == nullptr) fail("the callback is null");
    LocalRef<jclass> cls(env, env->GetObjectClass(callback));
    if (cls.get() == nullptr) fail("GetObjectClass answered null");
    const jmethodID on_result = env->GetMethodID(cls.get(), "onResult", "(Ljava/lang/String;)V");
    if (on_result == nullptr) fail("onResult(String) is missing");
    jvalue argument;
    argument.l = greeting;
    env->CallVoidMethodA(callback, on_result, &argument);
    if (env->ExceptionCheck()) fail("onResult raised");
}

// Copies the rows of a `write` call into a batch. A batch holds thousands of cells, so each is
// read with GetStringUTFRegion into one reused buffer rather than with GetStringUTFChars, which
// makes and frees a copy of every string.
class BatchCopier {
public:
    explicit BatchCopier(JNIEnv* env) : env_(env), string_class_(env, env->FindClass("java/lang/String")) {
        if (string_class_.get() == nullptr) fail("java/lang/String could not be looked up");
    }

    // A null row has no cells and a null cell is the empty text.
    void copy_row(jobjectArray row, RowBatch& batch) {
        batch.add_row();
        if (row == nullptr) return;
        const jsize length = env_->GetArrayLength(row);
        for (jsize j = 0; j < length; ++j) {
            LocalRef<jstring> cell(env_, static_cast<jstring>(env_->GetObjectArrayElement(row, j)));
            if (env_->ExceptionCheck()) fail("GetObjectArrayElement raised");
            copy_cell(cell.get(), batch);
        }
    }

private:
    void copy_cell(jstring cell, RowBatch& batch) {
        if (cell == nullptr) return batch.add_cell({});
        if (!env_->IsInstanceOf(cell, string_class_.get())) fail("a cell is not a String");
        const jsize size = env_->GetStringUTFLength(cell);
        bytes_.resize(static_cast<std::size_t>(size) + 1);
        env_->GetStringUTFRegion(cell, 0, env_->GetStringLength(cell), bytes_.data());
        if (env_->ExceptionCheck()) fail("GetStringUTFRegion raised");
        const std::string_view modified(bytes_.data(), static_cast<std::size_t>(size));
        // Modified UTF-8 differs from UTF-8 only in U+0000 (C0 80) and surrogate halves (ED A0-BF).
        if (modified.find_first_of("\xC0\xED") == std::string_view::npos) return batch.add_cell(modified);
        batch.add_cell(from_modified_utf8(modified));
    }

    JNIEnv* env_;
    LocalRef<jclass> string_class_;
    std::string bytes_;
};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_b_ZarnNative_add(JNIEnv*, jclass, jint a, jint b) {
    return static_cast<jint>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

JNIEXPORT jstring JNICALL Java_b_ZarnNative_getSecret(JNIEnv* env, jclass) {
    return guarded<jstring>(env, "getSecret", nullptr, [&] { return make_string(env, secret); });
}

JNIEXPORT void JNICALL Java_b_ZarnNative_runCallback(JNIEnv* env, jclass, jstring input, jobject callback) {
    require_environment(env, "runCallback");
    guarded(env, "runCallback", [&] {
        const std::string text = StringReader(env).read(input);
        if (!write_standard_output(call_line(text))) fail("writing to standard output failed");
        LocalRef<jstring> greeting(env, make_string(env, std::string(greeting_prefix) + text));
        call_on_result(env, callback, greeting.get());
    });
}

JNIEXPORT jobjectArray JNICALL Java_b_ZarnNative_readExcel(JNIEnv* env, jclass, jstring path) {
    require_environment(env, "readExcel");
    return guarded<jobjectArray>(env, "readExcel", nullptr, [&]() -> jobjectArray {
        const StringReader strings(env);
        const auto texts = read_excel_col(strings.read(path));
        if (!texts) {
            throw_java(env, "java/lang/RuntimeException", "readExcelCol failed: " + texts.error());
            return nullptr;
        }
        LocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
        if (string_class.get() == nullptr) fail("java/lang/String could not be looked up");
        LocalRef<jobjectArray> array(
            env, env->NewObjectArray(static_cast<jsize>(texts->size()), string_class.get(), nullptr));
        if (env->ExceptionCheck() || array.get() == nullptr) fail("NewObjectArray failed");
        // Each distinct text becomes one Java string, stored at every row that names it: a text
        // standing for many rows costs one string and a reference per row.
        constexpr std::size_t unmade = SIZE_MAX;
        std::vector<std::size_t> first_row(texts->texts().size(), unmade);
        for (std::size_t i = 0; i < texts->size(); ++i) {
            std::size_t& first = first_row[texts->text_index(i)];
            LocalRef<jstring> text(env, first == unmade ? make_string(env, (*texts)[i])
                                                        : static_cast<jstring>(env->GetObjectArrayElement(
                                                              array.get(), static_cast<jsize>(first))));
            if (env->ExceptionCheck()) fail("GetObjectArrayElement raised");
            if (first == unmade) first = i;
            env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), text.get());
            if (env->ExceptionCheck()) fail("SetObjectArrayElement raised");
        }
        return array.release();
    });
}

JNIEXPORT jint JNICALL Java_b_ZarnNative_convertDocx(JNIEnv* env, jclass, jstring text,
                                                     jobjectArray image_paths, jstring output_path) {
    require_environment(env, "convertDocx");
    return guarded<jint>(env, "convertDocx", 0, [&]() -> jint {
        const StringReader strings(env);
        std::string body = strings.read(text);
        std::string output = strings.read(output_path);
        std::vector<std::string> paths = strings.read_array(image_paths, /*skip_null=*/true);
        const auto written = images_to_docx(body, std::move(paths), output);
        if (written) return 0;
        if (written.error().kind == DocxFailure::Kind::fault) fail(written.error().message);
        return 1;
    });
}

JNIEXPORT jlong JNICALL Java_b_ZarnNative_00024ExcelWriter_init(JNIEnv* env, jclass, jstring file_path,
                                                                jstring sheet_name, jobjectArray headers) {
    require_environment(env, "ExcelWriter.init");
    return guarded<jlong>(env, "ExcelWriter.init", 0, [&]() -> jlong {
        const StringReader strings(env);
        std::string path = strings.read(file_path);
        std::string name = strings.read(sheet_name);
        std::vector<std::string> header_texts = strings.read_array(headers, /*skip_null=*/true);
        return static_cast<jlong>(open_excel_writer(std::move(path), std::move(name), std::move(header_texts)));
    });
}

JNIEXPORT jint JNICALL Java_b_ZarnNative_00024ExcelWriter_write(JNIEnv* env, jclass, jlong handle,
                                                                jobjectArray rows) {
    require_environment(env, "ExcelWriter.write");
    return guarded<jint>(env, "ExcelWriter.write", 0, [&]() -> jint {
        // A closed, stale or made-up handle is answered like 0, before any call into the JVM.
        const std::shared_ptr<ExcelWriterHandle> writer =
            handle == 0 ? nullptr : find_excel_writer(static_cast<std::uint64_t>(handle));
        if (!writer) return 1;
        if (rows == nullptr) return 0;
        // The whole batch is copied before anything is sent: the writer thread never calls the JVM.
        BatchCopier copier(env);
        const jsize length = env->GetArrayLength(rows);
        RowBatch batch;
        for (jsize i = 0; i < length; ++i) {
            LocalRef<jobjectArray> row(env, static_cast<jobjectArray>(env->GetObjectArrayElement(rows, i)));
            if (env->ExceptionCheck()) fail("GetObjectArrayElement raised");
            copier.copy_row(row.get(), batch);
        }
        send_batch(*writer, std::move(batch));
        return 0;
    });
}

JNIEXPORT void JNICALL Java_b_ZarnNative_00024ExcelWriter_close(JNIEnv* env, jclass, jlong handle) {
    require_environment(env, "ExcelWriter.close");
    guarded(env, "ExcelWriter.close", [&] {
        if (handle != 0) close_excel_writer(static_cast<std::uint64_t>(handle));
    });
}

}  // extern "C"
