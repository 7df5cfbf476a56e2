/*
 * Fetches the version summary from the update server and decides from it what to offer: a notice,
 * a full update, a patch or nothing new. check_for_update asks the server bases in turn; the first
 * body that downloads and parses settles the result, and evaluate_version_summary weighs it
 * against the versions of the agent and the runtime. Parsing is strict about types and repeated
 * members and stops at the first error, which discards the whole summary. The remaining helpers
 * turn an entry's locations into download targets and HTML notes into short plain text.
 */
#include "patch/version_summary.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "patch/digests.hpp"
#include "patch/installed_version.hpp"
#include "patch/versions.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

namespace {

using support::Json;
using support::JsonError;

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

bool is_blank(std::string_view text) { return support::trim_white_space(text).empty(); }

// Reads at most one byte past the limit, so an oversized body is known without being held whole.
std::optional<std::string> fetch_summary_body(const support::HttpClient& client, const support::Url& url) {
  std::string body;
  bool success_status = false;
  bool too_long = false;
  support::ResponseHandler handler{
      [&success_status](const support::ResponseHead& head) {
        success_status = head.status >= 200 && head.status <= 299;
        return success_status;
      },
      [&body, &too_long](std::string_view chunk) {
        // The body never grows beyond the limit plus one, so this cannot underflow. With a limit
        // of 10 and 8 bytes held, room is 3: a chunk of 2 still fits, while a chunk of 5 adds 3
        // bytes and marks the body as too long.
        std::size_t room = SUMMARY_BODY_LIMIT + 1 - body.size();
        body.append(chunk.substr(0, room));
        too_long = body.size() > SUMMARY_BODY_LIMIT;
        return !too_long;
      }};
  auto exchange = client.get(url, {}, handler);
  // The flags are checked besides the exchange result, so a refused status or an oversized body
  // counts as a failure whatever the client reports for a transfer the handler stopped.
  if (!exchange || !success_status || too_long) return std::nullopt;
  return body;
}

}  // namespace

support::AgentResult<UpdateCheckResult> check_for_update(const fs::path& runtime_dir) {
  return check_for_update(runtime_dir, UpdateCheckSetup{});
}

support::AgentResult<UpdateCheckResult> check_for_update(const fs::path& runtime_dir, const UpdateCheckSetup& setup) {
  UpdateHostResolver resolver(setup.lookup);
  support::HttpClientBuilder builder = update_http_client_builder(resolver);
  builder.total_timeout = setup.timings.check_total;
  builder.proxy_environment = setup.proxy_environment;
  auto client = builder.build();
  if (!client) return support::agent_failure("agent.update.checkFailed");

  // Each base's failure only moves on to the next; the causes are not reported.
  for (const std::string& base : setup.bases) {
    // Signed inside the loop, so each base gets the time of its own request and not that of an
    // earlier one that may have waited long.
    auto url = signed_update_url(base, SUMMARY_PATH, setup.signing_secret, std::chrono::system_clock::now());
    if (!url) continue;
    auto body = fetch_summary_body(*client, *url);
    if (!body) continue;
    auto summary = parse_version_summary(*body);
    if (!summary) continue;
    RuntimeVersionView installed = installed_runtime_version(runtime_dir);
    // The first readable summary is final, even when it says there is nothing new; later bases are
    // not asked.
    return evaluate_version_summary(*summary, installed.display_version);
  }
  return support::agent_failure("agent.update.checkFailed");
}

// ---- Evaluation ----

namespace {

std::string notes_of(std::string_view section_notes, std::string_view document_notes) {
  // A section's own notes win unless they are blank; then the notes of the whole document are
  // used.
  return release_notes_to_text(is_blank(section_notes) ? document_notes : section_notes);
}

UpdateCheckResult::Full full_offer(const FullSection& full, std::string_view document_notes) {
  UpdateCheckResult::Full out;
  out.version = trimmed(full.version);
  out.release_notes = notes_of(full.release_notes, document_notes);
  std::string min_version = trimmed(full.min_version);
  // The update is forced when the agent is older than the minimum: with min_version 1.2.0, agent
  // 1.1.0 is forced and 1.2.0 is not. A missing or blank minimum never forces.
  out.force_update = !min_version.empty() && is_newer_version(min_version, AGENT_VERSION);

  const SummaryFileEntry* entry = find_platform_entry(full.files, platform_key());
  auto extension = package_extension_for_platform(platform_key());
  // Without an entry or a package type for this platform the version and notes are still offered,
  // with no candidates and no links.
  if (!entry || !extension) return out;
  std::string hash = trimmed(entry->hash);
  std::string sig = trimmed(entry->sig);
  // Automatic installation needs a well-formed SHA-256 and a signature. When either is missing the
  // candidates stay empty, but the manual links below are still filled in, so the user can fetch
  // the package by hand.
  if (normalize_expected_sha256(hash) && !sig.empty()) {
    out.candidates = download_candidates(*entry, *extension, hash, sig);
  }
  out.manual_links = manual_download_links(*entry, *extension);
  return out;
}

}  // namespace

UpdateCheckResult evaluate_version_summary(const VersionSummaryFile& summary,
                                           std::string_view installed_display_version) {
  // Not trimmed: " n" is no notice.
  if (summary.check_type == "n" || summary.check_type == "N") {
    return {UpdateCheckResult::Notice{release_notes_to_text(summary.release_notes)}};
  }

  // Order decides here: a notice hides both sections, and a newer full version hides any patch.
  // Full versions are compared with the agent's own version, patches further down with the
  // installed runtime. A full section that is not newer does not end the evaluation.
  if (summary.full && is_newer_version(trimmed(summary.full->version), AGENT_VERSION)) {
    return {full_offer(*summary.full, summary.release_notes)};
  }

  // The base must equal the runtime's base version as text after trimming; it is not compared as a
  // version number, so "1.0" would not match "1.0.0".
  if (summary.patch && trimmed(summary.patch->base) == RUNTIME_BASE_VERSION) {
    const PatchSection& patch = *summary.patch;
    // "1.0.0-p3" counts as its base version "1.0.0".
    std::string_view installed = installed_display_version.substr(0, installed_display_version.find('-'));
    std::string version = trimmed(patch.version);
    if (is_newer_version(version, installed)) {
      std::string notes = notes_of(patch.release_notes, summary.release_notes);
      const SummaryFileEntry* entry = find_platform_entry(patch.files, platform_key());
      std::vector<PatchDownloadCandidate> candidates;
      if (entry) candidates = patch_download_candidates(*entry);
      if (!candidates.empty()) {
        return {UpdateCheckResult::Patch{std::move(version), std::move(notes), std::move(candidates)}};
      }
      // Nothing this platform can fetch automatically: offered like a full update, without downloads.
      UpdateCheckResult::Full full;
      // With candidates and manual links left empty, update_offer_for reports this as kind "full"
      // with installable and manual_download both false.
      full.version = std::move(version);
      full.release_notes = std::move(notes);
      return {std::move(full)};
    }
  }

  return {UpdateCheckResult::Current{}};
}

// ---- Reading the summary ----

namespace {

// One record, given as an object (members by name) or as an array (fields in table order).
class RecordReader {
 public:
  // Checks the shape once, so the accessors can rely on it. An array may be shorter than the
  // table, and the fields it lacks count as not given; a longer one is refused. In an object,
  // unknown members are ignored, but a known one given twice is an error.
  static std::expected<RecordReader, JsonError> of(const Json& value, std::string pointer,
                                                   std::span<const std::string_view> fields,
                                                   const std::set<std::string>& repeats, std::string_view what) {
    if (value.is_array()) {
      if (value.size() > fields.size()) {
        return std::unexpected(JsonError{fmt::format("{}: more elements than fields", what)});
      }
    } else if (value.is_object()) {
      for (std::string_view name : fields) {
        // Repeats are listed by JSON pointer: for the record at "/full" and the field "version"
        // the key looked up is "/full/version".
        if (repeats.contains(pointer + "/" + std::string(name))) {
          return std::unexpected(JsonError{fmt::format("{}: duplicate member `{}`", what, name)});
        }
      }
    } else {
      return std::unexpected(JsonError{fmt::format("{}: expected an object or an array", what)});
    }
    return RecordReader(value, std::move(pointer), fields, what);
  }

  // The field's value, or nullptr when it is not given.
  const Json* field(std::size_t index) const {
    if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(fields_[index]);
    return it == value_->end() ? nullptr : &*it;
  }

  // Follows the form the record was given in, because the repeat lists use the document's real
  // paths. The patch section is at "/patch" in an object and at "/3" in an array.
  std::string pointer_of(std::size_t index) const {
    if (value_->is_array()) return pointer_ + "/" + std::to_string(index);
    return pointer_ + "/" + std::string(fields_[index]);
  }

  // The fallback stands in for a field that is not given. An explicit null is given but is no
  // string, so it is refused.
  std::expected<std::string, JsonError> text(std::size_t index, std::string_view fallback = "") const {
    const Json* v = field(index);
    if (!v) return std::string(fallback);
    if (!v->is_string()) return std::unexpected(wrong_type(index, "a string"));
    return v->get<std::string>();
  }

  JsonError wrong_type(std::size_t index, std::string_view expected) const {
    // Uses the table's name for the field even when the record came as an array, where the
    // document itself shows no names.
    return JsonError{fmt::format("{}: member `{}` must be {}", what_, fields_[index], expected)};
  }

 private:
  RecordReader(const Json& value, std::string pointer, std::span<const std::string_view> fields, std::string_view what)
      : value_(&value), pointer_(std::move(pointer)), fields_(fields), what_(what) {}

  // Borrowed, like the field table and the description: the parsed document must outlive the
  // reader.
  const Json* value_;
  std::string pointer_;
  std::span<const std::string_view> fields_;
  std::string_view what_;
};

// The position in each table is both the element order of the array form and the index the readers
// below pass to field() and text(). Reordering a table means changing those indexes too.
constexpr std::array<std::string_view, 4> summary_fields = {"check_type", "release_notes", "full", "patch"};
constexpr std::array<std::string_view, 4> full_fields = {"version", "min_version", "release_notes", "files"};
constexpr std::array<std::string_view, 4> patch_fields = {"base", "version", "release_notes", "files"};
constexpr std::array<std::string_view, 4> entry_fields = {"key", "hash", "size", "sig"};

// Assigns the value or returns the error from the enclosing function, which must itself return a
// std::expected with a JsonError. A comma outside parentheses in the expression, as between two
// template arguments, would be taken as a further macro argument.
#define TRY_ASSIGN(target, expression)                       \
  do {                                                       \
    auto value_ = (expression);                              \
    if (!value_) return std::unexpected(value_.error());     \
    target = std::move(*value_);                             \
  } while (false)

std::expected<SummaryFileEntry, JsonError> read_entry(const Json& value, std::string pointer,
                                                      const std::set<std::string>& repeats) {
  auto record = RecordReader::of(value, std::move(pointer), entry_fields, repeats, "file entry");
  if (!record) return std::unexpected(record.error());
  SummaryFileEntry entry;
  if (const Json* key = record->field(0)) {
    if (!key->is_array()) return std::unexpected(record->wrong_type(0, "an array of strings"));
    for (const Json& location : *key) {
      // One location that is no string refuses the entry, and with it the whole summary, since the
      // error is passed up through every reader.
      if (!location.is_string()) return std::unexpected(record->wrong_type(0, "an array of strings"));
      entry.key.push_back(location.get<std::string>());
    }
  }
  TRY_ASSIGN(entry.hash, record->text(1));
  if (const Json* size = record->field(2)) {
    // Only an integer written without a sign: "-0" is refused like every negative number.
    if (!size->is_number_unsigned()) return std::unexpected(record->wrong_type(2, "an unsigned 64-bit integer"));
    entry.size = size->get<std::uint64_t>();
  }
  TRY_ASSIGN(entry.sig, record->text(3));
  return entry;
}

std::expected<SummaryFiles, JsonError> read_files(const RecordReader& record, std::size_t index,
                                                  const support::JsonWithRepeats& document) {
  SummaryFiles files;
  const Json* value = record.field(index);
  // No files member means an empty map, while null is refused by the next check.
  if (!value) return files;
  if (!value->is_object()) return std::unexpected(record.wrong_type(index, "an object"));
  std::string pointer = record.pointer_of(index);
  for (const auto& [platform, entry] : value->items()) {
    // Platform keys are free text, so they are made into a pointer token first; a "/" in a key
    // would otherwise read as another level and miss the lists of repeats.
    std::string at = pointer + "/" + support::json_pointer_token(platform);
    // A platform key given twice keeps the later entry, but every entry given is read by the
    // same rules, the replaced ones too.
    auto [first, last] = document.replaced_values.equal_range(at);
    for (auto replaced = first; replaced != last; ++replaced) {
      if (auto read = read_entry(replaced->second, at, document.repeated_members); !read) {
        return std::unexpected(read.error());
      }
    }
    // Entries for other platforms are read as well, so a malformed one refuses the summary here
    // too, not just on the platform it belongs to.
    auto read = read_entry(entry, at, document.repeated_members);
    if (!read) return std::unexpected(read.error());
    files.insert_or_assign(platform, std::move(*read));
  }
  return files;
}

template <class Section>
std::expected<std::optional<Section>, JsonError> read_section(const RecordReader& summary, std::size_t index,
                                                              const support::JsonWithRepeats& document) {
  const auto& repeats = document.repeated_members;
  const Json* value = summary.field(index);
  // A section may be null, which means the same as leaving it out, unlike the text fields.
  if (!value || value->is_null()) return std::optional<Section>{};
  constexpr bool is_full = std::is_same_v<Section, FullSection>;
  // The conditional works because both tables have four names and so the same type. The reader
  // keeps a span of the chosen table, which is a constant with static lifetime.
  auto record = RecordReader::of(*value, summary.pointer_of(index), is_full ? full_fields : patch_fields, repeats,
                                 is_full ? "full section" : "patch section");
  if (!record) return std::unexpected(record.error());
  Section section;
  // The sections differ in their first two positions only: version and min_version in a full
  // section, base and version in a patch. Notes and files sit at 2 and 3 in both.
  if constexpr (is_full) {
    TRY_ASSIGN(section.version, record->text(0));
    TRY_ASSIGN(section.min_version, record->text(1));
  } else {
    TRY_ASSIGN(section.base, record->text(0));
    TRY_ASSIGN(section.version, record->text(1));
  }
  TRY_ASSIGN(section.release_notes, record->text(2));
  TRY_ASSIGN(section.files, read_files(*record, 3, document));
  return std::optional<Section>{std::move(section)};
}

}  // namespace

std::expected<VersionSummaryFile, JsonError> parse_version_summary(std::string_view body) {
  auto document = support::parse_json_listing_repeats(body);
  if (!document) return std::unexpected(document.error());
  const auto& repeats = document->repeated_members;
  auto record = RecordReader::of(document->value, "", summary_fields, repeats, "version summary");
  if (!record) return std::unexpected(record.error());
  VersionSummaryFile summary;
  // A summary without check_type gets "v", which is not one of the notice letters, so evaluation
  // goes on to the sections.
  TRY_ASSIGN(summary.check_type, record->text(0, "v"));
  TRY_ASSIGN(summary.release_notes, record->text(1));
  // Both sections are read whatever the check_type, so a malformed section also refuses a summary
  // that is a notice.
  TRY_ASSIGN(summary.full, read_section<FullSection>(*record, 2, *document));
  TRY_ASSIGN(summary.patch, read_section<PatchSection>(*record, 3, *document));
  return summary;
}

#undef TRY_ASSIGN

// ---- Locations ----

const SummaryFileEntry* find_platform_entry(const SummaryFiles& files, std::string_view platform_key) {
  auto it = files.find(platform_key);
  // The pointer refers into the map and is valid as long as the map keeps that entry.
  return it == files.end() ? nullptr : &it->second;
}

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Gives the text on which the package extension is tested. For an absolute URL that is the path
// alone, so a query after "app.zip" does not hide the extension; a URL that does not parse gives
// an empty path, which matches no extension. Other text is returned trimmed and otherwise
// unchanged.
std::string location_path(std::string_view location) {
  std::string_view text = support::trim_white_space(location);
  if (!is_http_url(text)) return std::string(text);
  auto url = support::Url::parse(text);
  return url ? url->path() : std::string();
}

std::optional<std::string> entry_download_path(std::string_view location) {
  std::string_view text = support::trim_white_space(location);
  // Comes before the URL branch, so absolute URLs are held to it too. Two dots in a row are
  // refused anywhere, even inside a name such as "a..b.zip".
  if (text.empty() || text.find("..") != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (is_http_url(text)) return std::string(text);
  while (text.starts_with('/')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading slashes are gone by now, so "/win/app.zip" and "win/app.zip" both become
  // "/download/win/app.zip", and a location made of slashes alone was refused above.
  return "/download/" + std::string(text);
}

namespace {

// The locations that name a package of this extension and may be fetched.
std::vector<std::string> package_targets(const SummaryFileEntry& entry, std::string_view extension) {
  // The dot is part of the suffix: for the extension "zip", "app.zip" matches and "appzip" does
  // not.
  std::string suffix = "." + std::string(extension);
  std::vector<std::string> targets;
  for (const std::string& location : entry.key) {
    if (!location_path(location).ends_with(suffix)) continue;
    if (auto target = entry_download_path(location)) targets.push_back(std::move(*target));
  }
  return targets;
}

}  // namespace

std::vector<FullDownloadCandidate> download_candidates(const SummaryFileEntry& entry, std::string_view extension,
                                                       std::string_view hash, std::string_view sig) {
  std::vector<FullDownloadCandidate> out;
  // The locations are alternatives for one package, so they share its hash, signature and size and
  // keep the order in which the summary lists them.
  for (std::string& target : package_targets(entry, extension)) {
    out.push_back({std::move(target), std::string(hash), std::string(sig), entry.size});
  }
  return out;
}

std::vector<std::string> manual_download_links(const SummaryFileEntry& entry, std::string_view extension) {
  return package_targets(entry, extension);
}

std::vector<PatchDownloadCandidate> patch_download_candidates(const SummaryFileEntry& entry) {
  std::string hash = trimmed(entry.hash);
  std::vector<PatchDownloadCandidate> out;
  for (const std::string& location : entry.key) {
    // Unlike the full packages, patches are not filtered by extension; each location that gives a
    // target becomes a candidate.
    if (auto target = entry_download_path(location)) out.push_back({std::move(*target), hash});
  }
  return out;
}

// ---- Release notes ----

namespace {

bool starts_with_lowered(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    // Lowers ASCII letters of the text only, so the prefix must be passed in lower case already.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // The search goes on behind each match, so inserted text is not scanned again: replacing "&amp;"
  // by "&" turns "&amp;amp;" into "&amp;". An empty search text must not be passed, because the
  // loop would never advance.
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  // Still zero means no match was found, and the text stays as it is.
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// The line's words (split at Unicode White_Space) joined by single spaces.
std::string collapse_white_space(std::string_view line) {
  std::string out;
  bool pending_space = false;
  while (!line.empty()) {
    auto decoded = support::decode_utf8_char(line);
    std::size_t length = decoded ? decoded->length : 1;
    if (decoded && support::is_unicode_white_space(decoded->value)) {
      // White space is only remembered here and written before the next word, so none is left at
      // either end: "  a   b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(line.substr(0, length));
    }
    line.remove_prefix(length);
  }
  return out;
}

// The first `limit` scalar values; a byte that is not UTF-8 counts as one.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    auto decoded = support::decode_utf8_char(text.substr(at));
    // Moves by whole characters, so the cut never splits one: with a limit of 2, "aéb" is cut
    // after 3 bytes.
    at += decoded ? decoded->length : 1;
  }
  return text.substr(0, at);
}

}  // namespace

// Works in stages: tags are removed, with some leaving a line feed, then entities are replaced,
// and finally the lines are tidied and the length is cut. Two paragraphs holding "A&amp;B" and "C"
// come out as the lines "A&B" and "C".
std::string release_notes_to_text(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  // Once a search finds no ">", none lies further on: the "<" after it are copied without
  // searching again, so a body of unclosed "<" costs linear time, not quadratic.
  bool closing_ahead = true;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    std::string_view rest = html.substr(i);
    for (std::string_view breaking : {"<br", "</p", "</div", "</li", "</h"}) {
      // Only the start of the tag is compared, so attributes and a self-closing slash do not
      // matter and the last prefix covers every heading level. The loop stops at the first match,
      // so one tag gives at most one line feed.
      if (starts_with_lowered(rest, breaking)) {
        text += '\n';
        break;
      }
    }
    std::size_t close = closing_ahead ? html.find('>', i + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      closing_ahead = false;
      text += '<';
      ++i;
    } else {
      // A tag reaches to the first ">" after it, and everything between is dropped.
      i = close + 1;
    }
  }

  // After the tags are gone, so an escaped tag stays text.
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");

  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t feed = rest.find('\n');
    std::string line = collapse_white_space(rest.substr(0, feed));
    // Empty lines are skipped, so several breaks in a row give a single line feed and the result
    // neither starts nor ends with one.
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    // Tested after the line is handled, so the last line is kept even without a line feed behind
    // it.
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  // Cut last, so the limit counts the characters of the finished text and not tags or entities.
  // The view points into a local string, hence the copy.
  return std::string(first_characters(out, RELEASE_NOTES_LIMIT));
}

}  // namespace vandrelix::patch
