// The frame every JNI export follows: the environment check, the failure catcher with its neutral
// result, reading and making Java strings, and described exceptions.
//
// Inside an export, a failure is raised with `fail` (or is any C++ exception) and travels only as
// far as the catcher of that same export, `guarded`, which turns it into a report on standard
// error and a Java exception. No exception ever leaves an export.
//
// While a Java exception is pending only DeleteLocalRef, release functions and ExceptionCheck may
// be called; the helpers here keep to that.
#pragma once

#include <jni.h>

#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrelix::native {

struct ExportFailure {
    std::string message;
    std::source_location where;
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// One line "zarninner: thread ...: place: message" on standard error, in a single write.
void report(std::string_view place, std::string_view message);

// Standard error and output, each call one write of the whole text (retried where the system
// wrote only part of it); the output side answers whether everything was written.
void write_standard_error(std::string_view bytes);
bool write_standard_output(std::string_view bytes);

// A conforming JVM never passes a null environment; when one does, report and abort.
void require_environment(JNIEnv* env, const char* export_name);

// Throws `class_name` with `message` unless a Java exception is already pending; when the class
// cannot be found or the throw fails, nothing is left pending.
void throw_java(JNIEnv* env, const char* class_name, std::string_view message);

// What the catcher does with a failure: report it, keep a pending Java exception, otherwise throw
// java/lang/RuntimeException "Native panic".
void handle_failure(JNIEnv* env, std::string_view place, std::string_view message);

template <class Result, class Body>
Result guarded(JNIEnv* env, const char* export_name, Result neutral, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const ExportFailure& failure) {
        const std::string_view file = failure.where.file_name();
        const std::string place = std::string(file.substr(file.rfind('/') + 1)) + ":" +
                                  std::to_string(failure.where.line()) + " (" + export_name + ")";
        handle_failure(env, place, failure.message);
    } catch (const std::exception& e) {
        handle_failure(env, export_name, e.what());
    } catch (...) {
        handle_failure(env, export_name, "unknown C++ exception");
    }
    return neutral;
}

// The same for an export that returns nothing.
template <class Body>
void guarded(JNIEnv* env, const char* export_name, Body&& body) noexcept {
    guarded(env, export_name, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

// A local reference released when the holder goes, also while an exception is pending.
template <class Ref>
class LocalRef {
public:
    LocalRef(JNIEnv* env, Ref ref) noexcept : env_(env), ref_(ref) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    ~LocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    Ref get() const noexcept { return ref_; }
    Ref release() noexcept { return std::exchange(ref_, nullptr); }

private:
    JNIEnv* env_;
    Ref ref_;
};

// Reads Java strings as UTF-8 text; looks java/lang/String up once for all the strings of a call.
class StringReader {
public:
    explicit StringReader(JNIEnv* env);
    std::string read(jstring value) const;
    // A String[] argument; null elements are left out when `skip_null` and fail otherwise.
    std::vector<std::string> read_array(jobjectArray array, bool skip_null) const;

private:
    JNIEnv* env_;
    LocalRef<jclass> string_class_;
};

// A new Java string of `text`; failing when the JVM answers null or raises.
jstring make_string(JNIEnv* env, std::string_view text);
jstring make_string(JNIEnv* env, const std::string& text);

}  // namespace vandrelix::native
