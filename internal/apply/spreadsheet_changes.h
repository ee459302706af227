// What a spreadsheet does to a value that passes through it, told from an edit: the value's
// UTF-8 read in another character set, or the value taken for a number and written back as one.
#pragma once

#include <string_view>

namespace chronoset::apply {

// What most likely turned old, a name or email cell as export wrote it, into cell, when cell is
// what a spreadsheet makes of old: its UTF-8 bytes read as Windows-1252 or Latin-1, or old, a
// number to a spreadsheet, written back as that number (0042 as 42, 1e5 as 100000, a long one
// rounded: 1.23E+19). Empty when cell is none of these; an edit is told from damage only by
// comparing cell with these renderings of old, never by cell alone.
std::string_view SpreadsheetChange(std::string_view old, std::string_view cell);

}  // namespace chronoset::apply
