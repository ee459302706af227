// Feeds workbook::ReadRows and workbook::ReadIdentities workbooks whose sheet and shared strings
// come from the data, packed with fixed workbook parts into a zip archive in memory (the sheet
// both "commits" and "identities"), and, when the data's first byte says so, the data itself as
// the file. The readers must never crash or hang, whatever the XML holds, and a read that
// succeeds must give rows that passed the files' checks.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/format.h"
#include "internal/workbook/workbook.h"

namespace {

constexpr std::string_view kRels =
    "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" "
    "Type=\"x/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
constexpr std::string_view kWorkbook =
    "<?xml version=\"1.0\"?><workbook xmlns:r=\"r\"><sheets><sheet name=\"commits\" "
    "r:id=\"rId1\"/><sheet name=\"identities\" r:id=\"rId1\"/></sheets></workbook>";
constexpr std::string_view kWorkbookRels =
    "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"x/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/></Relationships>";

// The archive of the fixed parts with this sheet and these shared strings, stored.
std::string archiveOf(std::string_view sheet, std::string_view shared) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  const std::pair<const char*, std::string_view> parts[] = {
      {"_rels/.rels", kRels},
      {"xl/workbook.xml", kWorkbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", shared},
  };
  for (const auto& [name, bytes] : parts) {
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t at = zip_file_add(zip, name, source, 0);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  zip_close(zip);
  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(out, &stat) == 0 && zip_source_open(out) == 0) {
    bytes.resize(stat.size);
    bytes.resize(static_cast<std::size_t>(zip_source_read(out, bytes.data(), bytes.size())));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] % 4 == 0) {
    file = std::string(input);  // the bytes as a file of their own
  } else {
    const std::size_t split = input.find('\0');
    file = archiveOf(input.substr(0, split),
                     split == std::string_view::npos ? "" : input.substr(split + 1));
  }
  auto read = chronoset::workbook::ReadRows(file);
  if (read) {
    for (std::size_t i = 0; i < read->size(); ++i) {
      if (!chronoset::platform::IsLowerHex((*read)[i].Hash, 40)) {
        std::fprintf(stderr, "xlsx_read: row %zu has hash %s\n", i,
                     std::string((*read)[i].Hash).c_str());
        std::abort();
      }
    }
  }
  auto identities = chronoset::workbook::ReadIdentities(file);
  if (identities && *identities) {
    for (const chronoset::table::IdentityRow& row : (*identities)->Rows) {
      if (row.Line < 2) {
        std::fprintf(stderr, "xlsx_read: an identity row on line %zu\n", row.Line);
        std::abort();
      }
    }
  }
  return 0;
}
