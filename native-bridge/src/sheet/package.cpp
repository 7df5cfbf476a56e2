/*
 * Reads the parts of a zip package and turns XML parts into handler calls. Bytes flow from
 * zip_fread through stream() into a sink; parse_xml's sink hands them to expat, scan_xml's to the
 * scanner, and both call the same XmlHandler. Large parts pass through Inflater, whose sink still
 * runs on the caller's thread, so expat's allocations find the thread-local budget that parse_xml
 * set there. A sink that stops early looks like success to stream(), so each caller keeps its own
 * record of why it stopped. Relationship lookups build on parse_xml and resolve_part to find the
 * workbook, sheet and shared string parts.
 */
#include "sheet/package.hpp"

#include "sheet/xml_scanner.hpp"

#include <expat.h>
#include <zip.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vandrelix::native::sheet {

namespace {

constexpr char ns_separator = '\x01';

// "uri\x01local" with namespaces, "prefix:local" without: local names hold neither character.
XmlHandler::Name split_name(const char* raw) {
  const char* sep = nullptr;
  const char* p = raw;
  for (; *p; ++p)
    if (*p == ns_separator || *p == ':') sep = p;
  if (!sep) return {{}, std::string_view(raw, static_cast<std::size_t>(p - raw))};
  return {std::string_view(raw, static_cast<std::size_t>(sep - raw)),
          std::string_view(sep + 1, static_cast<std::size_t>(p - sep - 1))};
}

// Expat calls back through C frames: nothing may unwind through them, so an exception (an
// allocation failure) is kept, the parse stopped, and the exception raised again afterwards.
struct ParseState {
  XML_Parser parser;
  XmlHandler& handler;
  std::exception_ptr exception;
  bool doctype = false;
  std::vector<XmlHandler::Attribute> attributes;  // of the current start tag

  template <class F>
  void guarded(F&& f) {
    // Expat may still deliver a callback or two after XML_StopParser, for instance the end of an
    // empty element, so the handler must not be entered again once something has failed.
    if (exception || handler.error) return;
    try {
      f();
    } catch (...) {
      exception = std::current_exception();
    }
    // XML_FALSE makes the stop final: XML_Parse then answers an error, which is how parse_xml's
    // feed notices it.
    if (exception || handler.error) XML_StopParser(parser, XML_FALSE);
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* state = static_cast<ParseState*>(data);
  state->guarded([&] {
    auto& list = state->attributes;
    list.clear();
    // Expat passes a flat array of name, value, name, value, ended by a null name, hence the step
    // of two. The list is cleared rather than rebuilt, so its storage serves each tag in turn.
    for (const char** a = attributes; *a; a += 2) list.push_back({split_name(a[0]), a[1]});
    state->handler.start(split_name(name), XmlHandler::Attributes(list));
  });
}

void on_end(void* data, const XML_Char* name) {
  auto* state = static_cast<ParseState*>(data);
  state->guarded([&] { state->handler.end(split_name(name)); });
}

// The text is not null-terminated, and expat may split one run of text over several calls, so a
// handler has to join the pieces itself.
void on_text(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  state->guarded(
      [&] { state->handler.text(std::string_view(text, static_cast<std::size_t>(length))); });
}

// Stops at the start of the declaration, before any entity declared inside it is read. Nothing
// here can throw, so `guarded` is not needed; the flag lets parse_xml tell this stop from a syntax
// error.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* state = static_cast<ParseState*>(data);
  state->doctype = true;
  XML_StopParser(state->parser, XML_FALSE);
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Expat's own memory for one part, which markup of a hostile shape multiplies: every prefixed
// attribute of a tag spelled out with its namespace's URI, every open element and every distinct
// name kept. Real parts need well under a megabyte; markup at its bound needs about 13 MB, most
// of it the buffer that holds it.
constexpr std::size_t expat_budget = 32u << 20;

// A parser allocates through these, against the budget of the part its thread parses (expat
// hands its allocator no context). Each block carries its size before it.
struct MemoryBudget {
  std::size_t left;
  // Stays set once an allocation is refused, so parse_xml can tell a spent budget from a malloc
  // that failed by itself.
  bool exceeded = false;
};
thread_local MemoryBudget* current_budget = nullptr;
// A whole alignment unit, though the size stored needs less, so that the address handed to expat
// stays aligned for any type. Where the unit is 16, a request for 100 bytes is charged as 116.
constexpr std::size_t block_header = alignof(std::max_align_t);

// Charges the current budget, or admits everything when the thread has none. A refused request
// leaves `left` as it was.
bool take(std::size_t bytes) {
  auto* budget = current_budget;
  if (!budget) return true;
  if (bytes > budget->left) {
    budget->exceeded = true;
    return false;
  }
  budget->left -= bytes;
  return true;
}

void give_back(std::size_t bytes) {
  if (current_budget) current_budget->left += bytes;
}

void* budget_malloc(std::size_t size) {
  // The overflow test comes first: a size close to SIZE_MAX would wrap to a small sum when the
  // header is added, and both the charge and the block would be too small.
  if (size > SIZE_MAX - block_header || !take(size + block_header)) return nullptr;
  auto* block = static_cast<std::size_t*>(std::malloc(size + block_header));
  // The charge is undone without setting `exceeded`, since the system ran out here and not the
  // budget.
  if (!block) {
    give_back(size + block_header);
    return nullptr;
  }
  *block = size;
  return reinterpret_cast<char*>(block) + block_header;
}

void budget_free(void* p) {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - block_header);
  give_back(*block + block_header);
  std::free(block);
}

void* budget_realloc(void* p, std::size_t size) {
  if (!p) return budget_malloc(size);
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - block_header);
  std::size_t old = *block;
  // Only the difference is charged, as the header and the old size already are: growing from 1,000
  // to 1,500 bytes takes 500. The charge precedes realloc so that a refusal leaves the block
  // untouched, as expat expects of a failed realloc.
  if (size > SIZE_MAX - block_header || (size > old && !take(size - old))) return nullptr;
  auto* grown = static_cast<std::size_t*>(std::realloc(block, size + block_header));
  if (!grown) {
    if (size > old) give_back(size - old);
    return nullptr;
  }
  // A shrink is credited only after realloc has succeeded: from 1,500 to 200 bytes gives back
  // 1,300. Had it failed, the old block, its stored size and its charge would all still stand.
  if (size < old) give_back(old - size);
  *grown = size;
  return reinterpret_cast<char*>(grown) + block_header;
}

constexpr XML_Memory_Handling_Suite budgeted_memory{budget_malloc, budget_realloc, budget_free};

// The budget of the part parsed while it lives; the parser must go before it does.
class BudgetScope {
 public:
  // Saves the budget that was current and restores it on destruction, so scopes may nest on one
  // thread. `current_budget` points into this object, which is why it cannot be copied.
  explicit BudgetScope(std::size_t bytes) : budget_{bytes}, previous_(std::exchange(current_budget, &budget_)) {}
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
  ~BudgetScope() { current_budget = previous_; }
  bool exceeded() const { return budget_.exceeded; }

 private:
  MemoryBudget budget_;
  MemoryBudget* previous_;
};

// A large part is inflated on a thread of its own while the caller's thread parses the pieces
// already inflated: the two take about as long as each other, so together they take about as
// long as the slower one alone. The inflating thread only calls zip_fread on its own file.
constexpr zip_uint64_t large_part = 4u << 20;

// Passes block indexes round between two queues: `free_` to the inflating thread, `full_` back to
// the consumer. Whoever has taken an index from a queue owns that block, so its bytes are filled
// and read without the mutex; the lock around each handover makes the writes visible to the other
// side.
class Inflater {
 public:
  static std::optional<bool> run(const BlockReader& read,
                                 const std::function<bool(std::span<const char>)>& sink) {
    Inflater inflater(read);
    try {
      inflater.thread_ = std::jthread([&inflater](std::stop_token stop) { inflater.inflate(stop); });
    } catch (const std::system_error&) {
      // Nothing has been read at this point, so the caller can still read the part from its start
      // in the plain way.
      return std::nullopt;
    }
    return inflater.consume(sink);
  }

 private:
  static constexpr std::size_t block_size = 1u << 16;
  // Bounds what the reader can get ahead by: 16 blocks of 65,536 bytes, 1 MiB in all. With each
  // block full, the thread waits for the sink.
  static constexpr std::size_t block_count = 16;
  struct Block {
    std::vector<char> bytes = std::vector<char>(block_size);
    std::int64_t length = 0;
  };

  explicit Inflater(const BlockReader& read) : read_(read), blocks_(block_count) {
    for (std::size_t i = 0; i < block_count; ++i) free_.push_back(i);
  }

  void inflate(std::stop_token stop) {
    for (;;) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        // A stop ends the inflate between blocks, also while free blocks remain (a stopped wait
        // still answers its condition).
        if (!ready_.wait(lock, stop, [&] { return !free_.empty(); }) || stop.stop_requested()) return;
        at = free_.front();
        free_.pop_front();
      }
      auto& block = blocks_[at];
      block.length = read_(block.bytes, stop);
      {
        std::lock_guard lock(mutex_);
        full_.push_back(at);
      }
      ready_.notify_all();
      // The block of length 0 or less has already been queued, and serves as the end mark that
      // `consume` waits for. Returning before the push would leave the consumer waiting forever.
      if (block.length <= 0) return;
    }
  }

  bool consume(const std::function<bool(std::span<const char>)>& sink) {
    for (;;) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        // No stop token is needed: the inflating thread is only stopped when this object goes,
        // after `consume` has returned, and until then it ends by queueing a final block.
        ready_.wait(lock, [&] { return !full_.empty(); });
        at = full_.front();
        full_.pop_front();
      }
      auto& block = blocks_[at];
      // Blocks come out in the order they were filled, so the data before a failure has already
      // gone to the sink when false is answered.
      if (block.length <= 0) return block.length == 0;
      // The thread is stopped and joined when `thread_` goes, also when the sink throws.
      if (!sink(std::span<const char>(block.bytes.data(), static_cast<std::size_t>(block.length))))
        return true;
      {
        std::lock_guard lock(mutex_);
        free_.push_back(at);
      }
      ready_.notify_all();
    }
  }

  const BlockReader& read_;
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::size_t> free_, full_;
  std::jthread thread_;  // last: joined before the rest goes
};

std::string zip_message(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to `error`, so it is copied before zip_error_fini releases it.
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

}  // namespace

std::optional<bool> pipe_blocks(const BlockReader& read,
                                const std::function<bool(std::span<const char>)>& sink) {
  return Inflater::run(read, sink);
}

std::expected<Package, std::string> Package::open(const std::string& path) {
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) return std::unexpected("not a zip archive: " + zip_message(code));
  return Package(archive);
}

Package::Package(Package&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

// The swap leaves this object's former archive with `other`, whose destructor closes it.
Package& Package::operator=(Package&& other) noexcept {
  std::swap(archive_, other.archive_);
  return *this;
}

Package::~Package() {
  // zip_discard closes the archive without writing anything back; a moved-from package holds null
  // and has nothing to close.
  if (archive_) zip_discard(archive_);
}

// Names match without regard to case, as in `stream`, so a part found here is also found there.
bool Package::has(const std::string& part) const {
  return zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::expected<void, std::string> Package::stream(
    const std::string& part, const std::function<bool(std::span<const char>)>& sink) const {
  zip_int64_t index = zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::unexpected("missing part " + part);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!file) return std::unexpected("cannot open part " + part + ": " + zip_strerror(archive_));
  auto damaged = [&] {
    return std::unexpected("damaged part " + part + ": " + zip_file_strerror(file.get()));
  };
  zip_stat_t stat;
  // The size is the one the archive declares, and it only picks the way of reading. Both ways go
  // on until zip_fread answers 0 or an error, so a wrong size does not change which bytes arrive.
  bool large = zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
               (stat.valid & ZIP_STAT_SIZE) && stat.size >= large_part;
  if (large) {
    auto read = [&file](std::span<char> block, std::stop_token) -> std::int64_t {
      return zip_fread(file.get(), block.data(), block.size());
    };
    // An empty answer means no thread could start, and the loop below reads the part instead.
    // Otherwise the thread has been joined by now, so `damaged` can ask the file for its error.
    if (auto piped = pipe_blocks(read, sink)) return *piped ? std::expected<void, std::string>{} : damaged();
  }
  std::array<char, 1 << 16> buffer;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return damaged();
    if (n == 0) return {};
    if (!sink(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) return {};
  }
}

const std::string Package::left_to_expat = "\x01left to expat";

namespace {
const std::string markup_too_long = "markup longer than " + std::to_string(max_markup_bytes) + " bytes";
const std::string parse_too_large = "needs more than " + std::to_string(expat_budget) + " bytes to parse";
}  // namespace

std::expected<void, std::string> Package::parse_xml(const std::string& part, XmlHandler& handler,
                                                    Engine engine) const {
  if (engine == Engine::scanner) return scan_xml(part, handler);
  // Declared before the parser and so destroyed after it: the blocks that XML_ParserFree releases
  // are credited to this budget and not to an outer one.
  BudgetScope memory(expat_budget);
  // With a separator expat resolves prefixes and reports URI and local name joined by it; with
  // null it reports names as written. split_name takes either form.
  const XML_Char separator[] = {ns_separator, '\0'};
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreate_MM(nullptr, &budgeted_memory, handler.namespaces() ? separator : nullptr));
  if (!parser) throw std::bad_alloc();
  ParseState state{parser.get(), handler, nullptr};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);

  bool failed = false, too_long = false;
  std::uint64_t given = 0;  // bytes handed to expat
  auto feed = [&](std::string_view bytes, bool last) {
    given += bytes.size();
    if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), last) == XML_STATUS_ERROR)
      failed = true;
    return !failed;
  };
  // The bytes of the token that expat has begun and not ended, which it holds.
  auto unfinished = [&]() -> std::uint64_t {
    // The index is where the current token starts. With 196,608 bytes given and a token begun at
    // 150,000, 46,608 are pending.
    auto at = XML_GetCurrentByteIndex(parser.get());
    return at < 0 ? 0 : given - static_cast<std::uint64_t>(at);
  };
  // Expat scans an unfinished token again from its start whenever it is handed more, so it is
  // handed at least as much again as it holds: a long token then costs a few times its length,
  // not its square. Past the bound it is handed what there is, to tell whether the token ended.
  std::string held;
  auto streamed = stream(part, [&](std::span<const char> piece) {
    std::string_view bytes(piece.data(), piece.size());
    std::uint64_t pending = unfinished();
    if (!held.empty() || pending > bytes.size()) {
      held.append(bytes);
      // With 200,000 bytes pending and pieces of 65,536, three pieces (196,608) are kept back and
      // the fourth, making 262,144, lets them all go, provided the bound is not reached sooner.
      if (held.size() < pending && pending + held.size() <= max_markup_bytes) return true;
      bytes = held;
    }
    bool fed = feed(bytes, false);
    // Only after the feed, because `bytes` may be a view of `held`.
    held.clear();
    if (fed && unfinished() > max_markup_bytes) too_long = true;
    return fed && !too_long;
  });
  if (state.exception) std::rethrow_exception(state.exception);
  if (!streamed) return std::unexpected(streamed.error());
  // Needed even when `held` is empty: the last flag is what makes expat report a document that
  // ends with elements still open. It can also run callbacks, hence the second look at the
  // exception below.
  if (!failed && !too_long) feed(held, true);
  if (state.exception) std::rethrow_exception(state.exception);
  // From the particular to the general: a refused DOCTYPE, a handler's error and a spent budget
  // each make XML_Parse fail too, and tested later they would be reported as expat's bare "parsing
  // aborted" or "out of memory".
  if (state.doctype) return std::unexpected(part + ": a DOCTYPE is not accepted");
  if (handler.error) return std::unexpected(part + ": " + *handler.error);
  if (too_long) return std::unexpected(part + ": " + markup_too_long);
  if (memory.exceeded()) return std::unexpected(part + ": " + parse_too_large);
  if (failed) {
    return std::unexpected(part + ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                           " at line " +
                           std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return {};
}

std::expected<void, std::string> Package::scan_xml(const std::string& part,
                                                   XmlHandler& handler) const {
  using Status = XmlScanner::Status;
  XmlScanner scanner(handler);
  Status status = Status::more;
  auto streamed = stream(part, [&](std::span<const char> piece) {
    status = scanner.feed(piece, false);
    return status == Status::more;
  });
  if (!streamed) return std::unexpected(streamed.error());
  // Tells the scanner that the input has ended; an empty part, for which the sink never ran, gets
  // its verdict here too.
  if (status == Status::more) status = scanner.feed({}, true);
  switch (status) {
    case Status::done:
      return {};
    case Status::stopped:
      // Relies on the scanner answering `stopped` only once handler.error is set.
      return std::unexpected(part + ": " + *handler.error);
    default:
      return std::unexpected(left_to_expat);
  }
}

namespace {

class RelationshipsHandler : public XmlHandler {
 public:
  RelationshipsHandler(const std::string& source, std::vector<Package::Relationship>& out)
      : source_(source), out_(out) {}
  void start(Name name, const Attributes& attributes) override {
    if (name.local != "Relationship") return;
    // Tested before the required attributes, so an external relationship is passed over even when
    // it lacks one of them.
    if (attributes.find("TargetMode") == "External") return;
    auto id = attributes.find("Id");
    auto type = attributes.find("Type");
    auto target = attributes.find("Target");
    if (!id || !type || !target) return fail("a relationship without Id, Type or Target");
    // A type ending in "/relationships/worksheet" is kept as "worksheet"; one without a slash is
    // kept whole.
    auto slash = type->find_last_of('/');
    out_.push_back({std::string(*id),
                    std::string(slash == std::string_view::npos ? *type : type->substr(slash + 1)),
                    resolve_part(source_, *target)});
  }
  void end(Name) override {}

 private:
  const std::string& source_;
  std::vector<Package::Relationship>& out_;
};

}  // namespace

std::expected<std::vector<Package::Relationship>, std::string> Package::relationships(
    const std::string& part) const {
  // "xl/workbook.xml" leads to "xl/_rels/workbook.xml.rels", and the package itself, named "", to
  // "_rels/.rels".
  auto slash = part.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  std::string rels = folder + "_rels/" + file + ".rels";
  std::vector<Relationship> out;
  if (!has(rels)) return out;
  RelationshipsHandler handler(part, out);
  if (auto parsed = parse_xml(rels, handler); !parsed) return std::unexpected(parsed.error());
  return out;
}

// Joins by segments: "../media/a.png" from "xl/worksheets/sheet1.xml" starts with xl and
// worksheets, drops worksheets, and gives "xl/media/a.png". A ".." at the root is ignored, so the
// result never climbs above it. The segments are views into `source` and `target`, copied only at
// the end.
std::string resolve_part(const std::string& source, std::string_view target) {
  std::vector<std::string_view> segments;
  std::string_view base;
  if (!target.empty() && target.front() == '/') {
    target.remove_prefix(1);
  } else if (auto slash = source.find_last_of('/'); slash != std::string::npos) {
    base = std::string_view(source).substr(0, slash);
  }
  auto push = [&](std::string_view path) {
    while (!path.empty()) {
      auto slash = path.find('/');
      auto segment = path.substr(0, slash);
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      // Without this exit the next line would add 1 to npos, which wraps to 0, and the loop would
      // never move on.
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  push(base);
  push(target);
  std::string out;
  for (auto s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace vandrelix::native::sheet

namespace vandrelix::native::sheet {

// A package without a rels part yields an empty list rather than an error, and so ends in the
// message below.
std::expected<std::string, std::string> office_main_part(const Package& package) {
  auto relationships = package.relationships("");
  if (!relationships) return std::unexpected(relationships.error());
  for (const auto& r : *relationships)
    if (r.type == "officeDocument") return r.target;
  return std::unexpected("no workbook part in the package");
}

std::expected<Package::Relationship, std::string> sheet_relationship(
    const std::vector<Package::Relationship>& relationships, const std::string& id,
    const std::string& sheet_name) {
  for (const auto& r : relationships)
    if (r.id == id) return r;
  return std::unexpected("sheet \"" + sheet_name + "\" has no part");
}

// No answer is not an error: read_first_sheet in the xlsb reader then leaves its shared string
// pass unset.
std::optional<std::string> shared_strings_part(
    const std::vector<Package::Relationship>& relationships) {
  for (const auto& r : relationships)
    if (r.type == "sharedStrings") return r.target;
  return std::nullopt;
}

}  // namespace vandrelix::native::sheet
