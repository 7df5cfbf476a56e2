#include "fake_runtime_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vandrelix::fake_runtime {

fs::path program() { return VANDRELIX_FAKE_RUNTIME; }

namespace {

// A hard link where the file system allows one (fast, and still a plain file rather than a
// symbolic link, which the beside-the-program lookup would refuse), else a copy.
fs::path place_program(const fs::path& target) {
  fs::create_directories(target.parent_path());
  // Linking and copying both fail on an existing target, so an earlier install is removed first.
  // This drops only that name; a linked original stays intact.
  fs::remove(target);
  std::error_code error;
  fs::create_hard_link(program(), target, error);
  if (error) fs::copy_file(program(), target);
  return target;
}

}  // namespace

fs::path install_native_runtime(const fs::path& runtime_dir) {
  return place_program(runtime_dir / "current" / "bin" / "vandrelix-core.exe");
}

fs::path install_java_runtime(const fs::path& runtime_dir) {
  fs::create_directories(runtime_dir / "current" / "app");
  // Creates an empty jar: the temporary stream opens the file and closes it at once.
  std::ofstream(runtime_dir / "current" / "app" / "vandrelix-runtime.jar");
  return place_program(runtime_dir / "current" / "jre" / "bin" / "java.exe");
}

fs::path install_beside_program(const fs::path& program_dir) {
  return place_program(program_dir / "runtime" / "vandrelix-core" / "vandrelix-core.exe");
}

void write_script(const fs::path& instance_data_dir, const nlohmann::json& script) {
  fs::create_directories(instance_data_dir);
  // The temporary stream is flushed and closed when this statement ends, so a program started
  // afterwards reads the full script.
  std::ofstream(instance_data_dir / "fake-runtime-script.json") << script.dump(2);
}

// A record file that does not exist yet gives an empty list, which lets callers poll before the
// program has started.
std::vector<nlohmann::json> read_records(const fs::path& instance_data_dir) {
  std::vector<nlohmann::json> records;
  std::ifstream in(instance_data_dir / "fake-runtime-record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

std::vector<nlohmann::json> records_of(const fs::path& instance_data_dir, std::string_view event) {
  std::vector<nlohmann::json> found;
  for (auto& record : read_records(instance_data_dir)) {
    if (record.value("event", "") == event) found.push_back(std::move(record));
  }
  return found;
}

// On timeout this returns what was found, possibly fewer than count, so callers must check the
// size. Even a zero timeout reads once.
std::vector<nlohmann::json> wait_for_records(const fs::path& instance_data_dir, std::string_view event,
                                             std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = records_of(instance_data_dir, event);
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::uint16_t any_free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which port it bound.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t free_loopback_port() {
  // The system may hand out a released port again at once; instances of one test need their own.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  std::lock_guard lock(mutex);
  for (;;) {
    auto port = any_free_loopback_port();
    // A repeated port makes insert report false, and the loop asks again.
    if (given.insert(port).second) return port;
  }
}

}  // namespace vandrelix::fake_runtime
