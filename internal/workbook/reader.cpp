// The workbook reader. A workbook is a zip archive of XML parts: the workbook names its sheets,
// its relationships say which part holds each, and a sheet's cells hold their text inline or as
// an index into the shared strings part. The sheet is read first, keeping of each row the five
// cells apply reads (a message is never kept), then only the shared strings those cells name.
// Every part is inflated in pieces and parsed as it comes, within a cap on its inflated size.
#include <libxml/parser.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"
#include "internal/workbook/workbook.h"

namespace chronoset::workbook {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kHeader[6] = {"hash",        "author_name",    "author_email",
                                         "author_date", "committer_date", "message"};

// An inflated part may be this many times the size of the whole file, and never more than the
// absolute cap: a million-commit sheet inflates to about 400 MB, some 8 times its zip.
constexpr std::uint64_t kRatio = 200;
constexpr std::uint64_t kMinCap = 64ull << 20;
constexpr std::uint64_t kMaxCap = 8ull << 30;

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

// An element's attributes as libxml2 gives them: by their names without a prefix ("r:id" is
// "id"), every part this reader takes naming one namespace per prefix.
class Attributes {
 public:
  Attributes(const xmlChar** at, int count) : at_(at), count_(count) {}

  int Size() const { return count_; }
  std::string_view Name(int i) const { return view(at_[5 * i]); }
  std::string_view Value(int i) const {
    const auto* begin = reinterpret_cast<const char*>(at_[5 * i + 3]);
    return std::string_view(
        begin, static_cast<std::size_t>(reinterpret_cast<const char*>(at_[5 * i + 4]) - begin));
  }
  std::optional<std::string_view> Get(std::string_view name) const {
    for (int i = 0; i < count_; ++i) {
      if (Name(i) == name)
        return Value(i);
    }
    return std::nullopt;
  }

 private:
  const xmlChar** at_;
  int count_;
};

// What reads a part: an element's start, its end and the text in it, each element named without
// its prefix; user is the reader's own.
struct Handlers {
  void (*start)(void* user, std::string_view name, const Attributes& attrs) = nullptr;
  void (*end)(void* user, std::string_view name) = nullptr;
  void (*text)(void* user, std::string_view text) = nullptr;
};

// A part's XML parser: libxml2's, pushed a piece at a time, which reads a big sheet in about
// half the time that expat took. No DTD is loaded, no entity but XML's own is known and no file or
// network is reached, whatever the part declares.
class XmlParser {
 public:
  XmlParser(const Handlers& handlers, void* user) : handlers_(handlers), user_(user) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { xmlInitParser(); });
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = start;
    sax.endElementNs = end;
    sax.characters = text;  // CDATA sections come here too
    sax.serror = ignore;    // the fault is read once the parser stops
    ctxt_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (ctxt_ != nullptr)
      xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT);
  }
  ~XmlParser() {
    if (ctxt_ == nullptr)
      return;
    // A part that declares entities gets a document of libxml2's own to hold them (its "SAX
    // compatibility" one), which the context does not free.
    if (ctxt_->myDoc != nullptr)
      xmlFreeDoc(ctxt_->myDoc);
    xmlFreeParserCtxt(ctxt_);
  }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  bool Made() const { return ctxt_ != nullptr; }
  // Parses the next piece, the last one empty; false once the part is found not well-formed or
  // the parser stopped.
  bool Parse(std::string_view piece, bool last) {
    xmlParseChunk(ctxt_, piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
    return !stopped_ && ctxt_->wellFormed != 0;
  }
  // Stops the parser from a handler: nothing more of the part is read.
  void Stop() {
    stopped_ = true;
    xmlStopParser(ctxt_);
  }
  bool Stopped() const { return stopped_; }
  // Whether the text of what follows reaches the handler, until told again.
  void ReadText(bool read) { ctxt_->sax->characters = read ? text : nullptr; }
  // Where the part is not well-formed, and why.
  int Line() const {
    const xmlError* error = xmlCtxtGetLastError(ctxt_);
    if (error != nullptr)
      return error->line;
    return ctxt_->input == nullptr ? 0 : ctxt_->input->line;
  }
  std::string Why() const {
    const xmlError* error = xmlCtxtGetLastError(ctxt_);
    std::string why =
        error == nullptr || error->message == nullptr ? "not well-formed" : error->message;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return why;
  }

 private:
  static void start(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int count, int, const xmlChar** attrs) {
    auto& p = *static_cast<XmlParser*>(ctx);
    if (p.handlers_.start != nullptr)
      p.handlers_.start(p.user_, view(name), Attributes(attrs, count));
  }
  static void end(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*) {
    auto& p = *static_cast<XmlParser*>(ctx);
    if (p.handlers_.end != nullptr)
      p.handlers_.end(p.user_, view(name));
  }
  static void text(void* ctx, const xmlChar* chars, int size) {
    auto& p = *static_cast<XmlParser*>(ctx);
    if (p.handlers_.text != nullptr)
      p.handlers_.text(p.user_, std::string_view(reinterpret_cast<const char*>(chars),
                                                 static_cast<std::size_t>(size)));
  }
  static void ignore(void*, xmlError*) {}

  Handlers handlers_;
  void* user_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  bool stopped_ = false;
};

// One zip archive and the cap on what any part of it may inflate to.
struct Archive {
  zip_t* zip = nullptr;
  std::uint64_t cap = kMinCap;
  std::string name;  // for messages

  ~Archive() {
    if (zip != nullptr)
      zip_discard(zip);
  }
};

platform::Error damaged(const Archive& archive, std::string_view why) {
  return Errorf("read workbook %s: %s; open it in a spreadsheet and save it as .xlsx again",
                archive.name, why);
}

// A part inflated a piece at a time on a thread of its own, a few pieces ahead of the reader.
// Dropped before the end, it stops the thread and waits for it.
class Inflater {
 public:
  struct Chunk {
    std::string bytes;           // empty at the end
    std::uint64_t inflated = 0;  // bytes inflated so far, this piece's included
    bool failed = false;         // libzip failed; the file says why
  };

  explicit Inflater(zip_file_t* file) : file_(file), thread_([this] { run(); }) {}
  ~Inflater() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next piece, waiting for it; after the last (or a failure) no other is asked for.
  platform::Result<Chunk> Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return chunk;
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kAhead = 4;

  void run() {
    std::uint64_t inflated = 0;
    for (;;) {
      Chunk chunk;
      chunk.bytes.resize(kPiece);
      const zip_int64_t got = zip_fread(file_, chunk.bytes.data(), chunk.bytes.size());
      chunk.failed = got < 0;
      chunk.bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
      inflated += chunk.bytes.size();
      chunk.inflated = inflated;
      const bool end = chunk.failed || chunk.bytes.empty();
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ready_.size() < kAhead || stop_; });
      if (stop_)
        return;
      ready_.push_back(std::move(chunk));
      lock.unlock();
      changed_.notify_all();
      if (end)
        return;
    }
  }

  zip_file_t* file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// Parses the part with the handlers, which user data carries; false where there is no such
// part. The part is inflated a piece at a time and never past the archive's cap.
// bind, when given, learns the parser, for handlers that stop it.
Result<bool> parsePart(const Archive& archive, const std::string& part, void* user,
                       const Handlers& handlers, const std::function<Status()>& failed,
                       XmlParser** bind = nullptr) {
  const zip_int64_t index = zip_name_locate(archive.zip, part.c_str(), 0);
  if (index < 0)
    return false;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
      zip_fopen_index(archive.zip, static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (file == nullptr) {
    const char* why = zip_strerror(archive.zip);
    if (zip_error_code_zip(zip_get_error(archive.zip)) == ZIP_ER_ENCRNOTSUPP ||
        zip_error_code_zip(zip_get_error(archive.zip)) == ZIP_ER_NOPASSWD) {
      return Fail(
          Errorf("read workbook %s: it is encrypted; save it without a password", archive.name));
    }
    return Fail(damaged(archive, Errorf("%s: %s", part, why).Message()));
  }
  XmlParser parser(handlers, user);
  if (!parser.Made())
    return Fail(platform::Error("read workbook: out of memory"));
  if (bind != nullptr)
    *bind = &parser;
  // The part is inflated on a thread of its own while the parser reads what came before.
  Inflater inflater(file.get());
  for (;;) {
    TRY_ASSIGN(const Inflater::Chunk chunk, inflater.Next());
    if (chunk.failed) {
      return Fail(
          damaged(archive, Errorf("%s: %s", part, zip_file_strerror(file.get())).Message()));
    }
    if (chunk.inflated > archive.cap) {
      return Fail(Errorf(
          "read workbook %s: %s inflates to more than %d bytes, too much for a file of its size",
          archive.name, part, archive.cap));
    }
    const bool last = chunk.bytes.empty();
    if (!parser.Parse(chunk.bytes, last)) {
      TRY(failed());  // an error of the handlers', which stopped the parser
      if (parser.Stopped())
        return true;  // stopped by a handler that has read what it needs
      return Fail(
          damaged(archive, Errorf("%s: line %d: %s", part, parser.Line(), parser.Why()).Message()));
    }
    TRY(failed());
    if (last)
      return true;
  }
}

// A part named relative to the folder of the part whose relationship names it; "/..." from the
// archive's root.
std::string resolve(std::string_view from, std::string_view target) {
  if (target.starts_with('/'))
    return std::string(target.substr(1));
  std::string base(from.substr(0, from.rfind('/') + 1));
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    if (!base.empty())
      base.pop_back();
    base.resize(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  }
  return base + std::string(target);
}

// The relationships of a part: target by id, and by the type's last word.
struct Relationships {
  std::unordered_map<std::string, std::string> byId;
  std::unordered_map<std::string, std::string> byType;
};

void relationship(void* user, std::string_view name, const Attributes& attrs) {
  if (name != "Relationship")
    return;
  auto& rels = *static_cast<Relationships*>(user);
  const std::optional<std::string_view> id = attrs.Get("Id");
  const std::optional<std::string_view> type = attrs.Get("Type");
  const std::optional<std::string_view> target = attrs.Get("Target");
  if (!target)
    return;
  if (id)
    rels.byId.emplace(*id, *target);
  if (type)
    rels.byType.emplace(type->substr(type->rfind('/') + 1), *target);
}

Result<Relationships> readRelationships(const Archive& archive, std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string rels = slash == std::string_view::npos
                               ? "_rels/" + std::string(part) + ".rels"
                               : std::string(part.substr(0, slash + 1)) + "_rels/" +
                                     std::string(part.substr(slash + 1)) + ".rels";
  Relationships found;
  TRY(parsePart(archive, rels, &found, {.start = relationship}, [] { return Status(); }));
  return found;
}

// The sheets a workbook part lists: name and relationship id, in order.
struct Sheets {
  std::vector<std::pair<std::string, std::string>> list;
};

void sheet(void* user, std::string_view name, const Attributes& attrs) {
  if (name != "sheet")
    return;
  static_cast<Sheets*>(user)->list.emplace_back(attrs.Get("name").value_or(""),
                                                attrs.Get("id").value_or(""));  // r:id
}

// The shared strings that the sheet's kept cells name, read from their part into one block; the
// others, most of a big history's being messages, are skipped.
struct SharedStrings {
  std::vector<bool> wanted;       // by index
  std::vector<std::uint32_t> at;  // by index: where each starts in block, an unwanted one empty
  std::string block;
  std::uint64_t count = 0;  // strings the part holds
  // The reader's state inside the part.
  int depth = 0;
  bool inText = false, inPhonetic = false;
  std::string current;

  void Want(std::uint32_t index) {
    if (index >= wanted.size())
      wanted.resize(std::max<std::size_t>(index + 1, wanted.size() * 2));
    wanted[index] = true;
  }
  bool Has(std::uint32_t index) const {
    return index < count && index < at.size() && index < wanted.size() && wanted[index];
  }
  std::string_view Get(std::uint32_t index) const {
    const std::uint32_t end =
        index + 1 < at.size() ? at[index + 1] : static_cast<std::uint32_t>(block.size());
    return std::string_view(block).substr(at[index], end - at[index]);
  }
};

void sharedStart(void* user, std::string_view local, const Attributes&) {
  auto& s = *static_cast<SharedStrings*>(user);
  if (local == "si") {
    ++s.depth;
    s.current.clear();
  } else if (local == "t") {
    s.inText = true;
  } else if (local == "rPh") {
    s.inPhonetic = true;
  }
}

void sharedEnd(void* user, std::string_view local) {
  auto& s = *static_cast<SharedStrings*>(user);
  if (local == "si") {
    --s.depth;
    // Each string up to the last one wanted starts somewhere, so that each ends where the next
    // starts; one that is not wanted is empty.
    if (s.count < s.wanted.size()) {
      s.at.push_back(static_cast<std::uint32_t>(s.block.size()));
      if (s.wanted[s.count])
        s.block.append(detail::unescape(s.current));
    }
    ++s.count;
  } else if (local == "t") {
    s.inText = false;
  } else if (local == "rPh") {
    s.inPhonetic = false;
  }
}

void sharedText(void* user, std::string_view text) {
  auto& s = *static_cast<SharedStrings*>(user);
  if (s.depth > 0 && s.inText && !s.inPhonetic && s.count < s.wanted.size() && s.wanted[s.count])
    s.current.append(text);
}

constexpr std::size_t kColumnsKept = 5;  // a row's cells that apply reads: all but the message

// The rows of a sheet checked and added to the table on a thread of their own, in the order they
// come, while the parser reads on: on a big sheet the checks and the table's growth cost the
// reading an eighth of its time. The first row at fault stops the checks; its fault comes before
// any that the reading finds after it.
class RowAdder {
 public:
  RowAdder(const csvio::ReadOptions& options, table::Table& rows)
      : options_(options), rows_(rows), thread_([this] { run(); }) {}
  ~RowAdder() { (void)Finish(); }
  RowAdder(const RowAdder&) = delete;
  RowAdder& operator=(const RowAdder&) = delete;

  // Takes a copy of a row's five kept cells; a line's empty cells make a row without a hash.
  void Add(std::size_t line, const std::array<std::string_view, kColumnsKept>& cells) {
    Row& row = filling_.rows.emplace_back();
    row.line = line;
    for (std::size_t c = 0; c < kColumnsKept; ++c) {
      filling_.bytes.append(cells[c]);
      row.ends[c] = filling_.bytes.size();
    }
    if (filling_.rows.size() == kBatch)
      handOver();
  }
  // Whether a row was at fault: the rest of the sheet need not be read.
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }
  // Waits for the rows given: the first one's fault, in the words of the CSV file's checks.
  Status Finish() {
    if (thread_.joinable()) {
      handOver();
      {
        const std::lock_guard lock(mutex_);
        finished_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    if (error_)
      return Fail(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kAhead = 4;  // batches waiting, at most

  struct Row {
    std::size_t line = 0;
    std::array<std::size_t, kColumnsKept> ends{};  // where each cell ends in the batch's bytes
  };
  // Rows in one block of bytes: the strings of a row are made and freed by the checking thread
  // alone, which spares the two threads a lock in the allocator for each.
  struct Batch {
    std::vector<Row> rows;
    std::string bytes;
  };

  void handOver() {
    if (filling_.rows.empty())
      return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < kAhead; });
    waiting_.push_back(std::move(filling_));
    filling_ = Batch();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
  }

  void run() {
    csvio::Record record;
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_.empty() || finished_; });
        if (waiting_.empty())
          return;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
      }
      changed_.notify_all();
      std::size_t at = 0;
      for (const Row& row : batch.rows) {
        if (error_)
          break;
        std::vector<std::string> fields(6);
        for (std::size_t c = 0; c < kColumnsKept; ++c) {
          fields[c].assign(batch.bytes, at, row.ends[c] - at);
          at = row.ends[c];
        }
        Status parsed = csvio::ParseRow(std::move(fields), static_cast<int>(row.line), options_,
                                        row.line - 2, record, rows_.DateCells);
        if (!parsed) {
          error_ = parsed.error();
          failed_.store(true, std::memory_order_relaxed);
          break;
        }
        rows_.Add(record.Hash, std::move(record.AuthorName), std::move(record.AuthorEmail),
                  record.AuthorDate, record.CommitterDate);
      }
      batch.rows.clear();
      batch.bytes.clear();
      const std::lock_guard lock(mutex_);
      spare_.push_back(std::move(batch));
    }
  }

  const csvio::ReadOptions& options_;
  table::Table& rows_;
  Batch filling_;  // the reader's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> waiting_;
  std::vector<Batch> spare_;  // emptied batches, their room kept
  bool finished_ = false;
  std::optional<platform::Error> error_;  // the thread's until it is joined
  std::atomic<bool> failed_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// The sheet's reader. Each row is taken as its end tag comes: its five kept cells checked and,
// where their texts are known, the row checked and added to the table. A row with a shared
// string cannot be added before the shared strings are read, which come in another part: from
// the first such row on, a first reading only notes which strings the rows name, and a second
// reading, once they are read, adds the rows from there.
struct SheetReader {
  RowAdder* rows = nullptr;
  SharedStrings* shared = nullptr;
  bool resolved = false;         // the second reading: shared strings known
  std::size_t deferredFrom = 0;  // the first line whose row waits for them, 0 for none

  std::size_t sheetRow = 0;  // the row being read, counted from 1
  std::size_t column = 0;    // the cell being read, counted from 0
  // Its t attribute: 's' a shared string, 'i' an inline one, 'f' a formula's text, 'n' a
  // number (no t), else the attribute's first letter (d, b, e).
  char type = 'n';
  bool inValue = false, inInline = false, inText = false, inPhonetic = false, inFormula = false;
  bool hasValue = false;
  std::string value;    // the cell's <v>, or its inline text
  std::string formula;  // the cell's <f>, where it has one

  // The row being read: each kept cell's text, or the shared string it names.
  std::array<std::string, kColumnsKept> texts;
  std::array<std::int64_t, kColumnsKept> sharedIndex{};
  std::array<bool, kColumnsKept> present{};
  std::string header[6];
  std::array<std::int64_t, 6> headerIndex{-1, -1, -1, -1, -1, -1};
  std::size_t emptyRows = 0;  // rows without a kept cell since the last row added

  std::string sheetName;
  std::optional<platform::Error> error;  // the workbook's fault, said of the file
  bool done = false;  // stopped without an error: what follows is for the second reading, or a
                      // row before was at fault
  XmlParser* parser = nullptr;

  void fail(platform::Error err) {
    if (!error)
      error = std::move(err);
    parser->Stop();
  }
  // A fault of the row being read; while rows wait for the second reading, it is left to that
  // reading, so that a fault of an earlier row is reported first.
  void complain(platform::Error err) {
    if (waits(sheetRow))
      stop();
    else
      fail(std::move(err));
  }
  void stop() {
    done = true;
    parser->Stop();
  }
  // Whether rows from this line on wait for the second reading.
  bool waits(std::size_t line) const {
    return !resolved && deferredFrom != 0 && line >= deferredFrom;
  }
  // Whether the cell being read is a message, which apply never reads.
  bool message() const { return column == 5 && sheetRow > 1; }
  // Whether this line's row was added by the first reading.
  bool added(std::size_t line) const {
    return resolved && deferredFrom != 0 && line < deferredFrom;
  }
};

// A cell's kind by its t attribute: 'n' a number (no attribute), 'i' an inline string, 'f' a
// formula's text, 's' a shared string, 'b' a boolean, 'd' a date, 'e' an error, 'x' no kind a
// spreadsheet writes.
char cellKind(std::optional<std::string_view> t) {
  return !t                  ? 'n'
         : *t == "inlineStr" ? 'i'
         : *t == "str"       ? 'f'
         : *t == "s"         ? 's'
         : t->empty()        ? '\0'
         : (*t)[0] == 's'    ? 'x'  // no kind of cell
                             : (*t)[0];
}

// What a cell of this kind holds where text was written, for the message that refuses it.
std::string_view heldAs(char kind, bool formula) {
  return formula       ? "a formula"
         : kind == 'd' ? "a date"
         : kind == 'b' ? "a boolean"
         : kind == 'e' ? "an error"
                       : "a number";
}

// The index a shared-string cell's value names; none for a value that is no index.
std::optional<std::uint32_t> sharedIndex(std::string_view value) {
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9' || n > UINT32_MAX)
      return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value.empty() || n > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// "C12" to column 2 and row 12; false for another form.
bool parseReference(std::string_view ref, std::size_t& column, std::size_t& row) {
  std::size_t i = 0;
  column = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4)
    column = column * 26 + static_cast<std::size_t>(ref[i++] - 'A' + 1);
  if (i == 0 || column == 0)
    return false;
  --column;
  row = 0;
  const std::size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && i - digits < 8)
    row = row * 10 + static_cast<std::size_t>(ref[i++] - '0');
  return i == ref.size() && i > digits && row > 0;
}

std::string cellName(std::size_t column, std::size_t row) {
  std::string name;
  for (std::size_t c = column + 1; c > 0; c = (c - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
  return name + std::to_string(row);
}

const std::vector<std::string>& headerNames() {
  static const std::vector<std::string> names(std::begin(kHeader), std::end(kHeader));
  return names;
}

// The text of a kept cell of the row, its shared string resolved; an inline one is taken from
// the row, which is read once.
Result<std::string_view> cellText(const SheetReader& s, std::size_t c, std::size_t line) {
  const std::int64_t index = line == 1 ? s.headerIndex[c] : s.sharedIndex[c];
  if (index < 0)
    return std::string_view(line == 1 ? s.header[c] : s.texts[c]);
  const auto i = static_cast<std::uint32_t>(index);
  if (!s.shared->Has(i)) {
    return Fail(Errorf("line %d: cell %s names shared string %d, and the workbook holds %d", line,
                       cellName(c, line), i, s.shared->count));
  }
  return s.shared->Get(i);
}

platform::Error headerError(const SheetReader& s, const std::vector<std::string>& got) {
  return Errorf("invalid header in sheet %q: expected %v, got %v", s.sheetName, headerNames(), got);
}

Status checkHeader(SheetReader& s) {
  std::vector<std::string> header;
  for (std::size_t c = 0; c < 6; ++c) {
    TRY_ASSIGN(const std::string_view text, cellText(s, c, 1));
    header.emplace_back(platform::TrimSpace(text));
  }
  while (!header.empty() && header.back().empty())
    header.pop_back();
  if (header != headerNames())
    return Fail(headerError(s, header));
  return {};
}

// The row just read: the header checked, a data row added to the table, or noted for later.
Status endRow(SheetReader& s) {
  const std::size_t line = s.sheetRow;
  if (line == 1) {
    const bool shared = std::any_of(s.headerIndex.begin(), s.headerIndex.end(),
                                    [](std::int64_t i) { return i >= 0; });
    if (shared && !s.resolved) {
      for (const std::int64_t i : s.headerIndex) {
        if (i >= 0)
          s.shared->Want(static_cast<std::uint32_t>(i));
      }
      s.deferredFrom = 1;
      return {};
    }
    if (s.added(1))
      return {};
    return checkHeader(s);
  }
  const bool empty = std::none_of(s.present.begin(), s.present.end(), [](bool p) { return p; });
  if (empty) {
    ++s.emptyRows;
    return {};
  }
  const bool shared = std::any_of(s.sharedIndex.begin(), s.sharedIndex.end(),
                                  [](std::int64_t i) { return i >= 0; });
  if (!s.resolved && s.deferredFrom == 0 && shared)
    s.deferredFrom = line - s.emptyRows;  // an empty row before it is an error, found then
  if (s.waits(line)) {
    for (const std::int64_t i : s.sharedIndex) {
      if (i >= 0)
        s.shared->Want(static_cast<std::uint32_t>(i));
    }
    return {};
  }
  if (s.added(line)) {
    s.emptyRows = 0;
    return {};
  }
  if (s.rows->Failed()) {
    s.stop();  // a row before this one is at fault
    return {};
  }
  // Rows without a kept cell before this one are rows without a hash; at the end they are no
  // rows at all.
  if (s.emptyRows > 0)
    s.rows->Add(line - s.emptyRows, {});
  std::array<std::string_view, kColumnsKept> cells;
  for (std::size_t c = 0; c < kColumnsKept; ++c) {
    TRY_ASSIGN(cells[c], cellText(s, c, line));
  }
  s.rows->Add(line, cells);
  s.emptyRows = 0;
  return {};
}

void startRow(SheetReader& s) {
  for (std::string& text : s.texts)
    text.clear();  // keeping its room for the next row's
  s.sharedIndex.fill(-1);
  s.present.fill(false);
  s.column = SIZE_MAX;  // before the first cell
}

// The elements of a sheet that the reader looks at, by their local names.
enum class Tag { Other, Row, Cell, Value, Formula, Inline, Text, Phonetic };

Tag tagOf(std::string_view local) {
  switch (local.size()) {
    case 1:
      switch (local[0]) {
        case 'c':
          return Tag::Cell;
        case 'v':
          return Tag::Value;
        case 'f':
          return Tag::Formula;
        case 't':
          return Tag::Text;
        default:
          return Tag::Other;
      }
    case 2:
      return local == "is" ? Tag::Inline : Tag::Other;
    case 3:
      return local == "row" ? Tag::Row : local == "rPh" ? Tag::Phonetic : Tag::Other;
    default:
      return Tag::Other;
  }
}

void sheetStart(void* user, std::string_view name, const Attributes& attrs) {
  auto& s = *static_cast<SheetReader*>(user);
  switch (tagOf(name)) {
    case Tag::Row: {
      const std::optional<std::string_view> r = attrs.Get("r");
      std::size_t row = s.sheetRow + 1;
      if (r) {
        row = 0;
        for (const char c : *r) {
          if (c < '0' || c > '9' || row > kMaxRows + 1) {
            row = 0;
            break;
          }
          row = row * 10 + static_cast<std::size_t>(c - '0');
        }
        if (row == 0 || row <= s.sheetRow || row > kMaxRows + 1)
          return s.complain(Errorf("row %q out of order", *r));
      }
      // A sheet that leaves out its first row has no header (a spreadsheet leaves out a row
      // that was emptied): its columns cannot be told apart.
      if (s.sheetRow == 0 && row != 1) {
        s.fail(headerError(s, {}));
        return;
      }
      // Rows the sheet leaves out are empty ones.
      if (s.sheetRow >= 1)
        s.emptyRows += row - s.sheetRow - 1;
      s.sheetRow = row;
      startRow(s);
      return;
    }
    case Tag::Cell: {
      // The one element of every cell: its two attributes found in one pass.
      std::optional<std::string_view> r, t;
      for (int i = 0; i < attrs.Size(); ++i) {
        const std::string_view attr = attrs.Name(i);
        if (attr.size() != 1)
          continue;
        if (attr[0] == 'r')
          r = attrs.Value(i);
        else if (attr[0] == 't')
          t = attrs.Value(i);
      }
      std::size_t column = s.column == SIZE_MAX ? 0 : s.column + 1;
      if (r) {
        std::size_t row = 0;
        if (!parseReference(*r, column, row) || row != s.sheetRow)
          return s.complain(Errorf("cell %q is not in row %d", *r, s.sheetRow));
      }
      if (s.column != SIZE_MAX && column <= s.column)
        return s.complain(Errorf("cell %q out of order", r.value_or("")));
      s.column = column;
      s.type = cellKind(t);
      s.value.clear();
      s.formula.clear();
      s.hasValue = false;
      // A message's text is not read at all: the parser is spared the calls for its pieces.
      s.parser->ReadText(!s.message());
      return;
    }
    case Tag::Value:
      s.inValue = true;
      return;
    case Tag::Formula:
      s.inFormula = true;
      s.hasValue = true;
      return;
    case Tag::Inline:
      s.inInline = true;
      return;
    case Tag::Text:
      if (s.inInline)
        s.inText = true;
      return;
    case Tag::Phonetic:
      s.inPhonetic = true;
      return;
    case Tag::Other:
      return;
  }
}

// The cell just read, kept where apply reads it.
void endCell(SheetReader& s) {
  const std::size_t line = s.sheetRow;
  if (s.message() || line == 0)
    return;  // whatever the spreadsheet made of a message
  if (s.column >= 6) {
    if (s.hasValue && !s.value.empty()) {
      s.complain(Errorf("line %d: cell %s is outside the six columns of the file", line,
                        cellName(s.column, line)));
    }
    return;
  }
  if (!s.hasValue)
    return;
  std::int64_t index = -1;
  std::string_view text;  // an inline string's
  if (s.type == 's') {
    const std::optional<std::uint32_t> n = sharedIndex(s.value);
    if (!n) {
      return s.complain(Errorf("line %d: cell %s names shared string %q", line,
                               cellName(s.column, line), s.value));
    }
    index = *n;
  } else if (s.type == 'i' || s.type == 'f') {
    if (s.value.find("_x") != std::string::npos)
      s.value = detail::unescape(s.value);
    text = s.value;
  } else {
    // A number, a date, a boolean or an error where text was written: the spreadsheet took what
    // a person typed for something else, and turning it back into text would be a guess. The
    // first reading leaves it to the second where rows wait.
    const bool formula = !s.formula.empty();
    return s.complain(Errorf(
        "line %d: cell %s (%s) holds %s, %s, not text: format the column as text (@) and enter "
        "the value again",
        line, cellName(s.column, line), kHeader[s.column], heldAs(s.type, formula),
        formula ? "=" + s.formula : s.value));
  }
  if (line == 1) {
    s.headerIndex[s.column] = index;
    s.header[s.column] = text;
    return;
  }
  if (index < 0 && text.empty())
    return;
  s.present[s.column] = true;
  s.sharedIndex[s.column] = index;
  s.texts[s.column].assign(text);
}

void sheetEnd(void* user, std::string_view name) {
  auto& s = *static_cast<SheetReader*>(user);
  if (s.error || s.done)
    return;
  switch (tagOf(name)) {
    case Tag::Cell:
      return endCell(s);
    case Tag::Row:
      if (Status ended = endRow(s); !ended)
        s.fail(ended.error());
      return;
    case Tag::Value:
      s.inValue = false;
      s.hasValue = true;
      return;
    case Tag::Formula:
      s.inFormula = false;
      return;
    case Tag::Inline:
      s.inInline = false;
      s.hasValue = true;
      return;
    case Tag::Text:
      s.inText = false;
      return;
    case Tag::Phonetic:
      s.inPhonetic = false;
      return;
    case Tag::Other:
      return;
  }
}

void sheetText(void* user, std::string_view text) {
  auto& s = *static_cast<SheetReader*>(user);
  if (s.inFormula && s.formula.size() < 256) {
    s.formula.append(text);
    return;
  }
  // Of a cell outside the six columns only whether it holds anything matters.
  if (((s.inValue && !s.inFormula) || (s.inText && !s.inPhonetic)) &&
      (s.column < 6 || s.value.size() < 64)) {
    s.value.append(text);
  }
}

// What the first bytes of a file that is not a workbook say it is, for the refusal.
Status refuseOther(std::string_view name, std::string_view head) {
  if (head.starts_with("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1")) {
    // An OLE compound file: an encrypted workbook keeps its package in a stream of this name.
    static constexpr char16_t kEncrypted[] = u"EncryptedPackage";
    std::string wide;
    for (const char16_t c : std::u16string_view(kEncrypted))
      wide.append({static_cast<char>(c), '\0'});
    if (head.find(wide) != std::string_view::npos) {
      return Fail(Errorf(
          "read workbook %s: it is protected by a password; save it without one, as .xlsx or CSV",
          name));
    }
    return Fail(Errorf(
        "read workbook %s: it is an Excel 97-2003 workbook (.xls); save it as .xlsx or CSV", name));
  }
  return {};
}

// The workbook's parts as read: where its workbook part is, the sheets it lists and what their
// relationships name.
struct WorkbookParts {
  std::string workbookPart;
  Sheets sheets;
  Relationships rels;
};

Result<WorkbookParts> readWorkbookParts(const Archive& archive) {
  WorkbookParts parts;
  TRY_ASSIGN(const Relationships root, readRelationships(archive, ""));
  const auto document = root.byType.find("officeDocument");
  if (document == root.byType.end())
    return Fail(damaged(archive, "it holds no workbook"));
  parts.workbookPart = resolve("", document->second);
  TRY_ASSIGN(const bool hasWorkbook, parsePart(archive, parts.workbookPart, &parts.sheets,
                                               {.start = sheet}, [] { return Status(); }));
  if (!hasWorkbook || parts.sheets.list.empty())
    return Fail(damaged(archive, "it holds no sheet"));
  TRY_ASSIGN(parts.rels, readRelationships(archive, parts.workbookPart));
  return parts;
}

constexpr const char* kIdentitiesHeader[] = {"name",      "email",      "new_name",
                                             "new_email", "authored",   "committed",
                                             "tagged",    "first_date", "last_date"};
constexpr std::size_t kIdentityColumnsKept = 4;  // the counts and dates are not read

// The identities sheet, small enough to hold: each row's cells as the sheet stores them, a
// shared string by its index until the strings are read.
struct SmallSheet {
  struct Cell {
    char type = 0;  // cellKind's, 0 for a cell the sheet leaves out
    std::string text;
    std::string formula;
  };
  std::vector<std::pair<std::size_t, std::vector<Cell>>> rows;  // sheet row number, its cells
  std::size_t nextRow = 1;
  std::size_t column = 0;
  bool inCell = false, inValue = false, inText = false, inPhonetic = false, inFormula = false;
  SharedStrings* shared = nullptr;
};

void smallStart(void* user, std::string_view local, const Attributes& attrs) {
  auto& s = *static_cast<SmallSheet*>(user);
  if (local == "row") {
    std::size_t row = s.nextRow;
    if (const std::optional<std::string_view> r = attrs.Get("r"))
      row = static_cast<std::size_t>(std::strtoull(std::string(*r).c_str(), nullptr, 10));
    s.rows.emplace_back(row, std::vector<SmallSheet::Cell>());
    s.nextRow = row + 1;
    s.column = 0;
    s.inCell = false;  // a row inside a cell (a broken sheet) ends the cell
  } else if (local == "c" && !s.rows.empty()) {
    std::size_t column = s.column, row = 0;
    if (const std::optional<std::string_view> r = attrs.Get("r");
        r && !parseReference(*r, column, row))
      column = s.column;
    s.column = column + 1;
    if (column >= kIdentityColumnsKept) {
      s.inCell = false;
      return;
    }
    std::vector<SmallSheet::Cell>& cells = s.rows.back().second;
    if (cells.size() <= column)
      cells.resize(column + 1);
    cells[column].type = cellKind(attrs.Get("t"));
    s.inCell = true;
  } else if (s.inCell && local == "f") {
    s.inFormula = true;
  } else if (s.inCell && local == "v") {
    s.inValue = true;
  } else if (s.inCell && local == "t") {
    s.inText = true;
  } else if (local == "rPh") {
    s.inPhonetic = true;
  }
}

void smallEnd(void* user, std::string_view local) {
  auto& s = *static_cast<SmallSheet*>(user);
  if (local == "c") {
    if (s.inCell && s.rows.back().second[s.column - 1].type == 's') {
      if (const auto index = sharedIndex(s.rows.back().second[s.column - 1].text))
        s.shared->Want(*index);
    }
    s.inCell = false;
  } else if (local == "f") {
    s.inFormula = false;
  } else if (local == "v") {
    s.inValue = false;
  } else if (local == "t") {
    s.inText = false;
  } else if (local == "rPh") {
    s.inPhonetic = false;
  }
}

void smallText(void* user, std::string_view text) {
  auto& s = *static_cast<SmallSheet*>(user);
  if (!s.inCell)
    return;
  SmallSheet::Cell& cell = s.rows.back().second[s.column - 1];
  if (s.inFormula)
    cell.formula.append(text);
  else if (s.inValue || (s.inText && !s.inPhonetic))
    cell.text.append(text);
}

// The part of the sheet named name, none where the workbook has no such sheet.
Result<std::optional<std::string>> sheetPart(const Archive& archive, const WorkbookParts& parts,
                                             std::string_view name) {
  const auto chosen = std::find_if(parts.sheets.list.begin(), parts.sheets.list.end(),
                                   [&](const auto& s) { return s.first == name; });
  if (chosen == parts.sheets.list.end())
    return std::optional<std::string>();
  const auto target = parts.rels.byId.find(chosen->second);
  if (target == parts.rels.byId.end())
    return Fail(damaged(archive, Errorf("sheet %q has no part", chosen->first).Message()));
  return std::optional(resolve(parts.workbookPart, target->second));
}

// The shared strings that shared wants, read from their part.
Status readShared(const Archive& archive, const WorkbookParts& parts, SharedStrings& shared) {
  const auto strings = parts.rels.byType.find("sharedStrings");
  const std::string part = strings == parts.rels.byType.end()
                               ? "xl/sharedStrings.xml"
                               : resolve(parts.workbookPart, strings->second);
  TRY(parsePart(archive, part, &shared, {sharedStart, sharedEnd, sharedText},
                [] { return Status(); }));
  return {};
}

// The cells of the sheet "identities", none where there is none; the shared strings they name
// are wanted in shared, to be read with those of the sheet "commits".
Result<std::optional<SmallSheet>> readIdentityCells(const Archive& archive,
                                                    const WorkbookParts& parts,
                                                    SharedStrings& shared) {
  TRY_ASSIGN(const std::optional<std::string> part, sheetPart(archive, parts, "identities"));
  if (!part)
    return std::optional<SmallSheet>();
  SmallSheet sheet;
  sheet.shared = &shared;
  TRY_ASSIGN(const bool hasSheet,
             parsePart(archive, *part, &sheet, {smallStart, smallEnd, smallText},
                       [] { return Status(); }));
  if (!hasSheet)
    return Fail(damaged(archive, "sheet \"identities\" is missing"));
  return std::optional(std::move(sheet));
}

// The sheet "identities" as an identities file, its shared strings read: the header checked,
// each row's name and email cells and their new ones kept, trimmed, and a cell that a
// spreadsheet stored as a number, a date or a boolean refused as in the commits sheet.
Result<table::IdentityTable> identityTable(const Archive& archive, SmallSheet& sheet,
                                           const SharedStrings& shared) {
  static constexpr std::string_view kName = "identities";
  const std::vector<std::string> header(std::begin(kIdentitiesHeader), std::end(kIdentitiesHeader));
  table::IdentityTable table;
  table.Form = &csvio::ExportedCell;
  table.File = archive.name;
  bool seenHeader = false;
  std::size_t previous = 0;
  for (auto& [line, cells] : sheet.rows) {
    if (line <= previous) {
      return Fail(
          Errorf("read workbook %s: sheet %q: row %d out of order", archive.name, kName, line));
    }
    previous = line;
    std::string texts[kIdentityColumnsKept];
    for (std::size_t c = 0; c < cells.size() && c < kIdentityColumnsKept; ++c) {
      SmallSheet::Cell& cell = cells[c];
      if (cell.type == 's') {
        const std::optional<std::uint32_t> i = sharedIndex(cell.text);
        if (!i) {
          return Fail(Errorf("read workbook %s: line %d: cell %s names shared string %q",
                             archive.name, line, cellName(c, line), cell.text));
        }
        if (!shared.Has(*i)) {
          return Fail(
              Errorf("read workbook %s: line %d: cell %s names shared string %d, and the "
                     "workbook holds %d",
                     archive.name, line, cellName(c, line), *i, shared.count));
        }
        texts[c] = shared.Get(*i);
      } else if (cell.type == 'i' || cell.type == 'f') {
        texts[c] = detail::unescape(cell.text);
      } else if (cell.type != 0 && !(cell.text.empty() && cell.formula.empty())) {
        const bool formula = !cell.formula.empty();
        return Fail(
            Errorf("read workbook %s: line %d: cell %s (%s) holds %s, %s, not text: format "
                   "the column as text (@) and enter the value again",
                   archive.name, line, cellName(c, line), kIdentitiesHeader[c],
                   heldAs(cell.type, formula), formula ? "=" + cell.formula : cell.text));
      }
    }
    if (!seenHeader) {
      // The header row: its first four names must be the file's, the rest is for reading.
      std::vector<std::string> got;
      for (const std::string& text : texts)
        got.emplace_back(platform::TrimSpace(text));
      if (line != 1 || !std::equal(got.begin(), got.end(), header.begin())) {
        return Fail(Errorf("read workbook %s: invalid header in sheet %q: expected %v, got %v",
                           archive.name, kName, header, got));
      }
      seenHeader = true;
      continue;
    }
    if (std::all_of(std::begin(texts), std::end(texts),
                    [](const std::string& t) { return platform::TrimSpace(t).empty(); }))
      continue;  // an empty row, as a spreadsheet leaves at the end
    table.Rows.push_back({std::string(platform::TrimSpace(texts[0])),
                          std::string(platform::TrimSpace(texts[1])),
                          std::string(platform::TrimSpace(texts[2])),
                          std::string(platform::TrimSpace(texts[3])), line});
  }
  if (!seenHeader) {
    return Fail(Errorf("read workbook %s: invalid header in sheet %q: expected %v, got %v",
                       archive.name, kName, header, std::vector<std::string>()));
  }
  return table;
}

Result<std::optional<table::IdentityTable>> readIdentitiesArchive(Archive& archive) {
  TRY_ASSIGN(const WorkbookParts parts, readWorkbookParts(archive));
  SharedStrings shared;
  TRY_ASSIGN(std::optional<SmallSheet> sheet, readIdentityCells(archive, parts, shared));
  if (!sheet)
    return std::optional<table::IdentityTable>();
  if (!shared.wanted.empty())
    TRY(readShared(archive, parts, shared));
  TRY_ASSIGN(table::IdentityTable table, identityTable(archive, *sheet, shared));
  return std::optional(std::move(table));
}

// The sheet "commits" (or the first) as a table; with identities, the sheet "identities" too,
// the shared strings of both read in one reading of their part.
Result<table::Table> readArchive(Archive& archive, const csvio::ReadOptions& options,
                                 std::optional<table::IdentityTable>* identities = nullptr) {
  TRY_ASSIGN(const WorkbookParts parts, readWorkbookParts(archive));
  const std::string& workbookPart = parts.workbookPart;
  const Sheets& sheets = parts.sheets;
  const Relationships& rels = parts.rels;
  auto chosen = std::find_if(sheets.list.begin(), sheets.list.end(),
                             [](const auto& s) { return s.first == "commits"; });
  if (chosen == sheets.list.end())
    chosen = sheets.list.begin();
  const auto target = rels.byId.find(chosen->second);
  if (target == rels.byId.end())
    return Fail(damaged(archive, Errorf("sheet %q has no part", chosen->first).Message()));
  const std::string sheetPart = resolve(workbookPart, target->second);

  SheetReader s;
  table::Table rows(options.HashSize, &csvio::ExportedCell);
  SharedStrings shared;
  s.shared = &shared;
  const auto failed = [&]() -> Status {
    if (s.error)
      return Fail(Errorf("read workbook %s: %w", archive.name, *s.error));
    return {};
  };
  s.sheetName = chosen->first;
  const auto readSheet = [&]() -> Status {
    RowAdder adder(options, rows);
    s.rows = &adder;
    Result<bool> read =
        parsePart(archive, sheetPart, &s, {sheetStart, sheetEnd, sheetText}, failed, &s.parser);
    // The reading goes on past a row at fault, and what it finds there comes after that row.
    TRY(adder.Finish());
    s.rows = nullptr;
    if (!read)
      return Fail(read.error());
    if (!*read)
      return Fail(damaged(archive, Errorf("sheet %q is missing", chosen->first).Message()));
    return {};
  };
  TRY(readSheet());
  std::optional<SmallSheet> people;
  if (identities != nullptr) {
    TRY_ASSIGN(people, readIdentityCells(archive, parts, shared));
  }
  if (s.deferredFrom != 0 || (people && !shared.wanted.empty()))
    TRY(readShared(archive, parts, shared));
  if (s.deferredFrom != 0) {
    // The second reading, from the first row that waited.
    const std::size_t deferredFrom = s.deferredFrom;
    s = SheetReader{};
    s.shared = &shared;
    s.resolved = true;
    s.deferredFrom = deferredFrom;
    s.sheetName = chosen->first;
    TRY(readSheet());
  } else if (s.sheetRow == 0) {
    return Fail(Errorf("read workbook %s: invalid header in sheet %q: expected %v, got %v",
                       archive.name, chosen->first, headerNames(), std::vector<std::string>()));
  }
  if (people) {
    TRY_ASSIGN(table::IdentityTable table, identityTable(archive, *people, shared));
    *identities = std::move(table);
  }
  rows.Shrink();
  return rows;
}

// Opens the archive that source reads (name and head, its first bytes, for messages and for
// what it may be instead) and reads it with read.
template <typename Read>
auto readSource(zip_source_t* source, std::string_view name, std::string_view head,
                std::uint64_t fileSize, const Read& read)
    -> decltype(read(std::declval<Archive&>())) {
  if (Status other = refuseOther(name, head); !other) {
    zip_source_free(source);
    return Fail(other.error());
  }
  zip_error_t error;
  zip_error_init(&error);
  Archive archive;
  archive.name = std::string(name);
  archive.zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive.zip == nullptr) {
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(damaged(archive, Errorf("not a readable zip archive (%s)", why).Message()));
  }
  zip_error_fini(&error);
  archive.cap = std::clamp(fileSize * kRatio, kMinCap, kMaxCap);
  // An OpenDocument spreadsheet is a zip archive too, with its type in a "mimetype" part.
  if (zip_name_locate(archive.zip, "mimetype", 0) >= 0 &&
      zip_name_locate(archive.zip, "content.xml", 0) >= 0) {
    return Fail(Errorf(
        "read workbook %s: it is an OpenDocument spreadsheet (.ods); save it as .xlsx or CSV",
        archive.name));
  }
  return read(archive);
}

// readSource on the file at path.
template <typename Read>
auto readPath(const std::string& path, const Read& read)
    -> decltype(read(std::declval<Archive&>())) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (file == nullptr)
    return Fail(Errorf("open workbook %s: %w", path, platform::PathError("open", path, errno)));
  std::string head(64 * 1024, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  std::fseek(file.get(), 0, SEEK_END);
  const long size = std::ftell(file.get());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  zip_error_fini(&error);
  if (source == nullptr)
    return Fail(Errorf("open workbook %s: cannot read it", path));
  return readSource(source, path, head, size < 0 ? 0 : static_cast<std::uint64_t>(size), read);
}

}  // namespace

bool LooksLikeWorkbook(std::string_view head) {
  return head.starts_with("PK\x03\x04") || head.starts_with("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
}

Result<table::Table> ReadRows(std::string_view bytes, const csvio::ReadOptions& options) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr)
    return Fail(platform::Error("read workbook: out of memory"));
  return readSource(source, "(bytes)", bytes.substr(0, 64 * 1024), bytes.size(),
                    [&](Archive& archive) { return readArchive(archive, options); });
}

Result<table::Table> ReadRowsFile(const std::string& path, const csvio::ReadOptions& options) {
  return readPath(path, [&](Archive& archive) { return readArchive(archive, options); });
}

Result<Workbook> ReadWorkbookFile(const std::string& path, const csvio::ReadOptions& options) {
  Workbook book{table::Table(options.HashSize, &csvio::ExportedCell), std::nullopt};
  TRY_ASSIGN(book.Rows, readPath(path, [&](Archive& archive) {
               return readArchive(archive, options, &book.Identities);
             }));
  return book;
}

Result<std::optional<table::IdentityTable>> ReadIdentitiesFile(const std::string& path) {
  return readPath(path, readIdentitiesArchive);
}

Result<std::optional<table::IdentityTable>> ReadIdentities(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr)
    return Fail(platform::Error("read workbook: out of memory"));
  return readSource(source, "(bytes)", bytes.substr(0, 64 * 1024), bytes.size(),
                    readIdentitiesArchive);
}

}  // namespace chronoset::workbook
