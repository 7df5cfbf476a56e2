/*
 * Carries text and failures between the JVM and C++ for the exports. Java strings are checked,
 * copied out and converted from modified UTF-8, and results are converted back before a Java
 * string is made. A failed step throws ExportFailure, which the catcher in the header passes to
 * handle_failure; that writes a line to standard error and then leaves a Java exception pending.
 * The reporting functions return normally on failure, so a failed report cannot replace the
 * failure being handled.
 */
#include "frame.hpp"

#include "modified_utf8.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vandrelix::native {

// The default for `where` is evaluated at the call, so it names the line that called fail, not
// this one.
void fail(std::string message, std::source_location where) {
    throw ExportFailure{std::move(message), where};
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which would otherwise spin without progress.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

void write_standard_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

bool write_standard_output(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

void report(std::string_view place, std::string_view message) {
    // The "?" stays when the thread's name cannot be read.
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string line = "zarninner: thread " + std::to_string(::gettid()) + " (" + name + "): " +
                       one_line(place) + ": " + one_line(message) + "\n";
    write_standard_error(line);
}

void require_environment(JNIEnv* env, const char* export_name) {
    if (env != nullptr) return;
    report(export_name, "null JNI environment");
    std::abort();
}

void throw_java(JNIEnv* env, const char* class_name, std::string_view message) {
    // FindClass must not run while an exception is pending, and the earlier exception is the one
    // worth keeping.
    if (env->ExceptionCheck()) return;
    jclass cls = env->FindClass(class_name);
    if (cls == nullptr) {
        // A failed FindClass leaves its own exception pending.
        env->ExceptionClear();
        return;
    }
    const std::string text = to_modified_utf8(message);
    if (env->ThrowNew(cls, text.c_str()) != 0) env->ExceptionClear();
    env->DeleteLocalRef(cls);
}

void handle_failure(JNIEnv* env, std::string_view place, std::string_view message) {
    report(place, message);
    if (env->ExceptionCheck()) return;
    throw_java(env, "java/lang/RuntimeException", "Native panic");
}

StringReader::StringReader(JNIEnv* env)
    : env_(env), string_class_(env, env->FindClass("java/lang/String")) {
    if (string_class_.get() == nullptr) fail("java/lang/String could not be looked up");
}

std::string StringReader::read(jstring value) const {
    if (value == nullptr) fail("a string argument is null");
    if (!env_->IsInstanceOf(value, string_class_.get())) fail("an argument is not a String");
    const char* bytes = env_->GetStringUTFChars(value, nullptr);
    if (bytes == nullptr) fail("GetStringUTFChars answered null");
    // Releases the characters even when the conversion below throws.
    struct Release {
        JNIEnv* env;
        jstring value;
        const char* bytes;
        ~Release() { env->ReleaseStringUTFChars(value, bytes); }
    } release{env_, value, bytes};
    // strlen finds the true end because modified UTF-8 writes U+0000 as C0 80, never as a zero
    // byte.
    return from_modified_utf8(std::string_view(bytes, std::strlen(bytes)));
}

std::vector<std::string> StringReader::read_array(jobjectArray array, bool skip_null) const {
    if (array == nullptr) fail("an array argument is null");
    const jsize length = env_->GetArrayLength(array);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(length));
    for (jsize i = 0; i < length; ++i) {
        LocalRef<jstring> element(env_, static_cast<jstring>(env_->GetObjectArrayElement(array, i)));
        if (env_->ExceptionCheck()) fail("GetObjectArrayElement raised");
        // With skip_null, {"a", null, "b"} gives two texts, so later indexes shift; without it,
        // read fails on the null.
        if (element.get() == nullptr && skip_null) continue;
        out.push_back(read(element.get()));
    }
    return out;
}

namespace {

jstring new_string(JNIEnv* env, const char* modified_utf8) {
    LocalRef<jstring> made(env, env->NewStringUTF(modified_utf8));
    if (env->ExceptionCheck()) fail("NewStringUTF raised");
    if (made.get() == nullptr) fail("NewStringUTF answered null");
    return made.release();
}

}  // namespace

jstring make_string(JNIEnv* env, std::string_view text) {
    return new_string(env, to_modified_utf8(text).c_str());
}

jstring make_string(JNIEnv* env, const std::string& text) {
    // ASCII without U+0000 is modified UTF-8 as it stands, and a std::string ends with a zero.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return new_string(env, text.c_str());
    // The explicit view selects the converting overload; passing `text` itself would recurse
    // forever.
    return make_string(env, std::string_view(text));
}

}  // namespace vandrelix::native
