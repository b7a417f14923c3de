// Reads a list from JSON text event by event (nlohmann's SAX interface) straight into the records,
// with the same rules a document reader would apply: keys match without regard to case with an
// exact match preferred (the first such key in the text, its last value), unknown keys and their
// values are skipped, null leaves a field empty, a wrong type is an error naming the member. A
// syntax error anywhere wins over a wrong type, as it would when the whole text is parsed first.
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "filelist/filelist.hpp"

namespace patchlist {
namespace {

using Json = nlohmann::json;

bool Iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

core::Error WrongType(std::string_view what, std::string_view expected, std::string_view found) {
  return core::Error(fmt::format("cannot read {}: expected {}, found {}", what, expected, found),
                     core::ErrorCode::kInvalidInput);
}

// One value as the parser reports it.
using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

std::string_view TypeName(const Scalar& v) {
  constexpr std::array<std::string_view, 6> kNames = {"null",     "a boolean", "a number",
                                                      "a number", "a number",  "a string"};
  return kNames[v.index()];
}

// Sets one field from a scalar; a container is refused by the caller.
core::Status Assign(std::string& out, Scalar& v, std::string_view what, std::string_view) {
  if (auto* text = std::get_if<std::string>(&v)) {
    out = std::move(*text);
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) return {};
  return core::Fail(WrongType(what, "a string", TypeName(v)));
}

core::Status Assign(bool& out, Scalar& v, std::string_view what, std::string_view) {
  if (auto* flag = std::get_if<bool>(&v)) {
    out = *flag;
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) return {};
  return core::Fail(WrongType(what, "a boolean", TypeName(v)));
}

core::Status Assign(std::int64_t& out, Scalar& v, std::string_view what, std::string_view raw) {
  if (auto* n = std::get_if<std::int64_t>(&v)) {
    out = *n;
    return {};
  }
  if (auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::Fail(WrongType(what, "a 64-bit integer", "a number"));
    }
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  if (std::holds_alternative<double>(v)) return core::Fail(WrongType(what, "an integer", raw));
  if (std::holds_alternative<std::nullptr_t>(v)) return {};
  return core::Fail(WrongType(what, "an integer", TypeName(v)));
}

// Which member of the text a field reads: an exact key over one that differs in case; among those
// the first key in the text; of repeated keys the last value.
struct Claim {
  enum { kNone, kFolded, kExact } quality = kNone;
  std::string key;
  std::optional<core::Error> error;

  bool Take(std::string_view text_key, bool exact) {
    if (exact) {
      quality = kExact;
    } else if (quality == kExact) {
      return false;
    } else if (quality == kNone) {
      quality = kFolded;
      key = text_key;
    } else if (key != text_key) {
      return false;
    }
    error.reset();
    return true;
  }
};

// The index of the field the key names (exactly or not), or -1.
template <std::size_t N>
int FindField(const std::array<std::string_view, N>& names, std::string_view key, bool& exact) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) {
      exact = true;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (Iequals(names[i], key)) {
      exact = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

constexpr std::array<std::string_view, 9> kEntryKeys = {
    "path", "sha1", "file", "flags", "size", "folder", "full_path", "local_path", "is_private"};
constexpr std::array<std::string_view, 3> kListKeys = {"entries", "totalSize", "build"};
constexpr int kEntriesField = 0;

core::Status AssignEntryField(Entry& e, int field, Scalar& v, std::string_view what,
                              std::string_view raw) {
  switch (field) {
    case 0:
      return Assign(e.Path, v, what, raw);
    case 1:
      return Assign(e.SHA1, v, what, raw);
    case 2:
      return Assign(e.File, v, what, raw);
    case 3:
      return Assign(e.Flags, v, what, raw);
    case 4:
      return Assign(e.Size, v, what, raw);
    case 5:
      return Assign(e.Folder, v, what, raw);
    case 6:
      return Assign(e.FullPath, v, what, raw);
    case 7:
      return Assign(e.LocalPath, v, what, raw);
    default:
      return Assign(e.IsPrivate, v, what, raw);
  }
}

void ResetEntryField(Entry& e, int field) {
  switch (field) {
    case 0:
      e.Path.clear();
      break;
    case 1:
      e.SHA1.clear();
      break;
    case 2:
      e.File.clear();
      break;
    case 3:
      e.Flags = 0;
      break;
    case 4:
      e.Size = 0;
      break;
    case 5:
      e.Folder = false;
      break;
    case 6:
      e.FullPath.clear();
      break;
    case 7:
      e.LocalPath.clear();
      break;
    default:
      e.IsPrivate = false;
      break;
  }
}

class ListReader : public nlohmann::json_sax<Json> {
 public:
  // The list, or the first error by the rules above.
  core::Result<Patchlist> Finish(bool parsed);

  bool null() override { return Value(nullptr, "null"); }
  bool boolean(bool v) override { return Value(v, ""); }
  bool number_integer(number_integer_t v) override { return Value(std::int64_t{v}, ""); }
  bool number_unsigned(number_unsigned_t v) override { return Value(std::uint64_t{v}, ""); }
  bool number_float(number_float_t v, const string_t& raw) override { return Value(v, raw); }
  bool string(string_t& v) override { return Value(std::move(v), ""); }
  bool binary(binary_t&) override { return Value(nullptr, ""); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override;

 private:
  enum class Level { kTop, kList, kEntries, kEntry, kDone };

  bool Value(Scalar v, std::string_view raw);
  bool Open(bool object);
  bool Close();
  void StartEntry();
  void EndEntry();
  void EndList();
  // Notes a wrong type for the member the next value belongs to.
  void Refuse(std::string_view found);
  std::string EntryName(int field) const {
    return fmt::format("patchlist.entries[{}].{}", index_, kEntryKeys[field]);
  }
  void EntryError(core::Error error) {
    if (!claims_list_[kEntriesField].error) claims_list_[kEntriesField].error = std::move(error);
  }

  Patchlist list_;
  Level level_ = Level::kTop;
  int skip_depth_ = 0;  // inside a value no field reads
  int field_ = -1;      // the field the next value goes to in the current object; -1: none
  std::array<Claim, 3> claims_list_;
  std::array<Claim, 9> claims_entry_;
  Entry entry_;
  std::size_t index_ = 0;  // of the next element of "entries"
  std::optional<core::Error> top_error_;
  std::optional<core::Error> syntax_error_;
};

bool ListReader::key(string_t& key) {
  if (skip_depth_ > 0) return true;
  bool exact = false;
  if (level_ == Level::kList) {
    field_ = FindField(kListKeys, key, exact);
    if (field_ >= 0 && !claims_list_[field_].Take(key, exact)) field_ = -1;
    if (field_ == kEntriesField) {
      list_.Entries.clear();
      list_.EntriesFilled = false;
    } else if (field_ == 1) {
      list_.TotalSize = 0;
    } else if (field_ == 2) {
      list_.Build = 0;
    }
  } else if (level_ == Level::kEntry) {
    field_ = FindField(kEntryKeys, key, exact);
    if (field_ >= 0 && !claims_entry_[field_].Take(key, exact)) field_ = -1;
    if (field_ >= 0) ResetEntryField(entry_, field_);
  }
  return true;
}

bool ListReader::Value(Scalar v, std::string_view raw) {
  if (skip_depth_ > 0) return true;
  switch (level_) {
    case Level::kTop:
      if (!std::holds_alternative<std::nullptr_t>(v)) Refuse(TypeName(v));
      level_ = Level::kDone;
      break;
    case Level::kList:
      if (field_ == kEntriesField) {
        if (!std::holds_alternative<std::nullptr_t>(v)) Refuse(TypeName(v));
      } else if (field_ > 0) {
        std::int64_t& out = field_ == 1 ? list_.TotalSize : list_.Build;
        const std::string what = fmt::format("patchlist.{}", kListKeys[field_]);
        if (auto set = Assign(out, v, what, raw); !set) claims_list_[field_].error = set.error();
      }
      break;
    case Level::kEntries:
      if (std::holds_alternative<std::nullptr_t>(v)) {
        if (!claims_list_[kEntriesField].error) list_.Entries.emplace_back();
      } else {
        Refuse(TypeName(v));
      }
      ++index_;
      break;
    case Level::kEntry:
      if (field_ >= 0) {
        if (auto set = AssignEntryField(entry_, field_, v, EntryName(field_), raw); !set) {
          claims_entry_[field_].error = set.error();
        }
      }
      break;
    case Level::kDone:
      break;
  }
  return true;
}

void ListReader::Refuse(std::string_view found) {
  switch (level_) {
    case Level::kTop:
      top_error_ = WrongType("patchlist", "an object", found);
      break;
    case Level::kList:
      if (field_ == kEntriesField) {
        claims_list_[kEntriesField].error = WrongType("patchlist.entries", "an array", found);
      } else if (field_ > 0) {
        claims_list_[field_].error =
            WrongType(fmt::format("patchlist.{}", kListKeys[field_]), "an integer", found);
      }
      break;
    case Level::kEntries:
      EntryError(WrongType(fmt::format("patchlist.entries[{}]", index_), "an object", found));
      break;
    case Level::kEntry:
      if (field_ < 0) break;
      claims_entry_[field_].error = WrongType(EntryName(field_),
                                              field_ == 5 || field_ == 8   ? "a boolean"
                                              : field_ == 3 || field_ == 4 ? "an integer"
                                                                           : "a string",
                                              found);
      break;
    case Level::kDone:
      break;
  }
}

bool ListReader::Open(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  const std::string_view found = object ? "an object" : "an array";
  if (level_ == Level::kTop && object) {
    level_ = Level::kList;
  } else if (level_ == Level::kList && field_ == kEntriesField && !object) {
    level_ = Level::kEntries;
    list_.EntriesFilled = true;
    index_ = 0;
  } else if (level_ == Level::kEntries && object) {
    StartEntry();
  } else {
    // A container where a scalar (or the other kind) belongs, or one no field reads.
    if (level_ != Level::kDone) Refuse(found);
    if (level_ == Level::kEntries) ++index_;
    if (level_ == Level::kTop) level_ = Level::kDone;
    skip_depth_ = 1;
  }
  return true;
}

bool ListReader::Close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  switch (level_) {
    case Level::kEntry:
      EndEntry();
      break;
    case Level::kEntries:
      level_ = Level::kList;
      field_ = -1;
      break;
    case Level::kList:
      EndList();
      break;
    default:
      break;
  }
  return true;
}

void ListReader::StartEntry() {
  level_ = Level::kEntry;
  entry_ = Entry{};
  claims_entry_ = {};
  field_ = -1;
}

void ListReader::EndEntry() {
  // The first failing field in field order, as a reader of the finished object would report.
  for (Claim& claim : claims_entry_) {
    if (claim.error) {
      EntryError(std::move(*claim.error));
      break;
    }
  }
  if (!claims_list_[kEntriesField].error) list_.Entries.push_back(std::move(entry_));
  ++index_;
  level_ = Level::kEntries;
  field_ = -1;
}

void ListReader::EndList() {
  level_ = Level::kDone;
  for (Claim& claim : claims_list_) {
    if (claim.error) {
      top_error_ = std::move(*claim.error);
      return;
    }
  }
}

bool ListReader::parse_error(std::size_t, const std::string&,
                             const nlohmann::detail::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  std::string_view message = e.what();
  if (auto end = message.find("] "); message.starts_with("[json.") && end != message.npos) {
    message.remove_prefix(end + 2);
  }
  syntax_error_ = core::Error(std::string(message), core::ErrorCode::kInvalidInput);
  return false;
}

core::Result<Patchlist> ListReader::Finish(bool parsed) {
  if (syntax_error_) return core::Fail(*syntax_error_);
  if (!parsed) return core::Fail(core::Error("syntax error", core::ErrorCode::kInvalidInput));
  if (top_error_) return core::Fail(*top_error_);
  return std::move(list_);
}

// Walks the characters of several pieces as one text, where they lie, and releases each piece
// once it has been read: the parser never goes back, so the text and the records built from it
// are not held in full at the same time.
class PiecesIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PiecesIterator() = default;
  PiecesIterator(std::vector<std::string>* pieces, std::size_t piece)
      : pieces_(pieces), piece_(piece) {
    SkipEmpty();
  }
  reference operator*() const { return (*pieces_)[piece_][offset_]; }
  PiecesIterator& operator++() {
    if (++offset_ == (*pieces_)[piece_].size()) {
      std::string().swap((*pieces_)[piece_]);
      offset_ = 0;
      ++piece_;
      SkipEmpty();
    }
    return *this;
  }
  PiecesIterator operator++(int) {
    PiecesIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const PiecesIterator& o) const {
    return piece_ == o.piece_ && offset_ == o.offset_;
  }

 private:
  void SkipEmpty() {
    while (piece_ < pieces_->size() && (*pieces_)[piece_].empty()) ++piece_;
  }

  std::vector<std::string>* pieces_ = nullptr;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

template <class Iterator>
core::Result<Patchlist> DecodeRange(Iterator first, Iterator last) {
  ListReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    // The parser reports through parse_error; anything else (no memory) still ends here.
    return core::Fail(core::Error(e.what(), core::ErrorCode::kInvalidInput));
  }
  return reader.Finish(parsed);
}

}  // namespace

core::Result<Patchlist> Decode(std::string_view text) {
  return DecodeRange(text.data(), text.data() + text.size());
}

core::Result<Patchlist> Decode(std::vector<std::string>&& pieces) {
  std::vector<std::string> text = std::move(pieces);
  return DecodeRange(PiecesIterator(&text, 0), PiecesIterator(&text, text.size()));
}

}  // namespace patchlist
