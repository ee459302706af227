#!/usr/bin/python3
r"""Writes and reads workbook fixtures for the tests.

  make_xlsx.py excel TABLE.json OUT.xlsx
      Writes the workbook part by part, laid out as Excel saves one: styles with the text
      format @ (built-in number format 49) on whole columns, a bold frozen header row with an
      autofilter, every text in the shared strings (xml:space="preserve" where a text starts or
      ends with white space, or holds a line break; a carriage return or other control
      character as _x000D_, a text that reads like that as _x005F_x000D_), document
      properties, no theme part.
  make_xlsx.py openpyxl TABLE.json OUT.xlsx
      Writes it with openpyxl, every cell in the number format @. openpyxl 3.0 writes every
      string as an inline string (t="inlineStr") and no shared strings part; the forms below
      that it cannot write (rich text, a formula's cached text) are refused.
  make_xlsx.py dump IN.xlsx
      Prints each non-empty cell of every sheet as openpyxl reads it, one a line:
        SHEET<TAB>CELL<TAB>text|value|formula|date|bool<TAB>NUMBER FORMAT<TAB>CONTENT
      with a backslash, tab, line feed and carriage return in CONTENT written \\, \t, \n, \r.

TABLE.json is either a list of rows (one sheet, "commits") or {"sheets": [{"name": N,
"rows": [...]}, ...]}. A row is a list of cells, the first in column A. A cell is
  "text"                              a string: a shared string (excel), an inline one (openpyxl)
  null                                no cell at all
  {"inline": "text"}                  an inline string, t="inlineStr"
  {"str": "text", "f": "A1&\"\""}     a formula whose cached result is the text, t="str"
  {"rich": ["Jo", "sé"]}              a shared string of rich text runs, the first one bold
  {"n": "42"}                         a number (General)
  {"date": "45293"}                   a number with a date format (numFmtId 14), as a typed date
  {"bool": "1"}                       a boolean, t="b"
"""

import json
import re
import sys
import zipfile
from xml.sax.saxutils import escape, quoteattr

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'

# Cell styles (cellXfs): 0 General, 1 text, 2 bold text (the header), 3 date.
TEXT, HEADER, DATE = 1, 2, 3


def column_name(index):
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


def sheets_of(table):
    if isinstance(table, list):
        return [{"name": "commits", "rows": table}]
    return table["sheets"]


def excel_escape(text):
    # Excel writes a control character that XML cannot hold (and a carriage return) as _xHHHH_,
    # and so a text that reads like one with its underscore written _x005F_.
    text = re.sub(r"_(x[0-9A-Fa-f]{4}_)", r"_x005F_\1", text)
    return re.sub(r"[\x00-\x08\x0b-\x1f]", lambda m: "_x%04X_" % ord(m.group()), text)


def text_element(text):
    # Excel keeps white space only where it says so.
    space = ' xml:space="preserve"' if text != text.strip() or "\n" in text else ""
    return "<t%s>%s</t>" % (space, escape(excel_escape(text)))


def run_props(bold):
    return ("<rPr>%s<sz val=\"11\"/><color theme=\"1\"/><rFont val=\"Calibri\"/>"
            "<family val=\"2\"/><scheme val=\"minor\"/></rPr>") % ("<b/>" if bold else "")


class SharedStrings:
    def __init__(self):
        self.items = []
        self.index = {}
        self.count = 0

    def add(self, key, xml):
        self.count += 1
        if key not in self.index:
            self.index[key] = len(self.items)
            self.items.append(xml)
        return self.index[key]

    def part(self):
        return (DECL + '<sst xmlns="%s" count="%d" uniqueCount="%d">' % (
            MAIN, self.count, len(self.items)) + "".join(
                "<si>%s</si>" % x for x in self.items) + "</sst>")


def kind_of(cell):
    kinds = [k for k in cell if k != "f"]
    if len(kinds) != 1 or kinds[0] not in ("inline", "str", "rich", "n", "date", "bool"):
        raise SystemExit("make_xlsx.py: unknown cell %s" % json.dumps(cell))
    return kinds[0], cell[kinds[0]]


def cell_xml(ref, cell, row_number, strings):
    style = HEADER if row_number == 1 else TEXT
    if isinstance(cell, str):
        i = strings.add(("t", cell), text_element(cell))
        return '<c r="%s" s="%d" t="s"><v>%d</v></c>' % (ref, style, i)
    kind, value = kind_of(cell)
    if kind == "inline":
        return '<c r="%s" s="%d" t="inlineStr"><is>%s</is></c>' % (ref, style,
                                                                  text_element(value))
    if kind == "str":
        return '<c r="%s" s="%d" t="str"><f>%s</f><v>%s</v></c>' % (
            ref, style, escape(cell.get("f", '""')), escape(value))
    if kind == "rich":
        runs = "".join("<r>%s%s</r>" % (run_props(i == 0), text_element(r))
                       for i, r in enumerate(value))
        i = strings.add(("r", tuple(value)), runs)
        return '<c r="%s" s="%d" t="s"><v>%d</v></c>' % (ref, style, i)
    if kind == "n":
        return '<c r="%s"><v>%s</v></c>' % (ref, escape(value))
    if kind == "date":
        return '<c r="%s" s="%d"><v>%s</v></c>' % (ref, DATE, escape(value))
    return '<c r="%s" t="b"><v>%s</v></c>' % (ref, escape(value))


def sheet_xml(rows, strings, selected):
    width = max((len(r) for r in rows), default=1)
    last = "%s%d" % (column_name(width - 1), max(len(rows), 1))
    out = [DECL, '<worksheet xmlns="%s" xmlns:r="%s" '
           'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
           'mc:Ignorable="x14ac xr xr2 xr3" '
           'xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac" '
           'xmlns:xr="http://schemas.microsoft.com/office/spreadsheetml/2014/revision" '
           'xmlns:xr2="http://schemas.microsoft.com/office/spreadsheetml/2015/revision2" '
           'xmlns:xr3="http://schemas.microsoft.com/office/spreadsheetml/2016/revision3" '
           'xr:uid="{00000000-0001-0000-0000-000000000000}">' % (MAIN, REL),
           '<dimension ref="A1:%s"/>' % last,
           '<sheetViews><sheetView %sworkbookViewId="0"><pane ySplit="1" topLeftCell="A2" '
           'activePane="bottomLeft" state="frozen"/><selection pane="bottomLeft" '
           'activeCell="A2" sqref="A2"/></sheetView></sheetViews>' % (
               'tabSelected="1" ' if selected else ""),
           '<sheetFormatPr defaultRowHeight="15" x14ac:dyDescent="0.25"/>',
           '<cols><col min="1" max="%d" width="20.7109375" style="%d" customWidth="1"/></cols>'
           % (width, TEXT), "<sheetData>"]
    for r, row in enumerate(rows, start=1):
        cells = "".join(cell_xml("%s%d" % (column_name(c), r), cell, r, strings)
                        for c, cell in enumerate(row) if cell is not None)
        out.append('<row r="%d" spans="1:%d" x14ac:dyDescent="0.25">%s</row>' % (
            r, width, cells))
    out.append('</sheetData><autoFilter ref="A1:%s"/><pageMargins left="0.7" right="0.7" '
               'top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>' % last)
    return "".join(out)


STYLES = DECL + (
    '<styleSheet xmlns="%s" '
    'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
    'mc:Ignorable="x14ac x16r2 xr" '
    'xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac" '
    'xmlns:x16r2="http://schemas.microsoft.com/office/spreadsheetml/2015/02/main" '
    'xmlns:xr="http://schemas.microsoft.com/office/spreadsheetml/2014/revision">'
    '<fonts count="2" x14ac:knownFonts="1">'
    '<font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/>'
    '<scheme val="minor"/></font>'
    '<font><b/><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/>'
    '<scheme val="minor"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill>'
    '<fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>'
    '</cellStyleXfs>'
    '<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
    '<xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
    '<xf numFmtId="49" fontId="1" fillId="0" borderId="0" xfId="0" applyNumberFormat="1" '
    'applyFont="1"/>'
    '<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
    '</cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    '<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2" '
    'defaultPivotStyle="PivotStyleLight16"/></styleSheet>') % MAIN


def write_excel(table, out):
    sheets = sheets_of(table)
    strings = SharedStrings()
    parts = [sheet_xml(s["rows"], strings, i == 0) for i, s in enumerate(sheets)]
    n = len(sheets)
    content_types = (
        DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" '
        'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' + "".join(
            '<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % (i + 1)
            for i in range(n)) +
        '<Override PartName="/xl/styles.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/docProps/core.xml" '
        'ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
        '<Override PartName="/docProps/app.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.extended-properties+xml"/></Types>')
    root_rels = (
        DECL + '<Relationships xmlns="%s">'
        '<Relationship Id="rId3" Type="%s/extended-properties" Target="docProps/app.xml"/>'
        '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/'
        'relationships/metadata/core-properties" Target="docProps/core.xml"/>'
        '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/>'
        '</Relationships>') % (PKG_REL, REL, REL)
    workbook = (
        DECL + '<workbook xmlns="%s" xmlns:r="%s">'
        '<fileVersion appName="xl" lastEdited="7" lowestEdited="7" rupBuild="27328"/>'
        '<workbookPr defaultThemeVersion="166925"/>'
        '<bookViews><workbookView xWindow="-120" yWindow="-120" windowWidth="29040" '
        'windowHeight="15840"/></bookViews><sheets>' % (MAIN, REL) + "".join(
            '<sheet name=%s sheetId="%d" r:id="rId%d"/>' % (quoteattr(s["name"]), i + 1, i + 1)
            for i, s in enumerate(sheets)) + '</sheets><definedNames>' + "".join(
            '<definedName name="_xlnm._FilterDatabase" localSheetId="%d" hidden="1">'
            '%s!$A$1:$%s$%d</definedName>' % (
                i, escape("'%s'" % s["name"].replace("'", "''")),
                column_name(max((len(r) for r in s["rows"]), default=1) - 1),
                max(len(s["rows"]), 1))
            for i, s in enumerate(sheets)) +
        '</definedNames><calcPr calcId="191029"/></workbook>')
    workbook_rels = (
        DECL + '<Relationships xmlns="%s">' % PKG_REL + "".join(
            '<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
            % (i + 1, REL, i + 1) for i in range(n)) +
        '<Relationship Id="rId%d" Type="%s/styles" Target="styles.xml"/>'
        '<Relationship Id="rId%d" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
        '</Relationships>' % (n + 1, REL, n + 2, REL))
    core = (
        DECL + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/'
        'metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" '
        'xmlns:dcterms="http://purl.org/dc/terms/" xmlns:dcmitype="http://purl.org/dc/dcmitype/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>Test</dc:creator>'
        '<cp:lastModifiedBy>Test</cp:lastModifiedBy>'
        '<dcterms:created xsi:type="dcterms:W3CDTF">2024-01-02T03:04:05Z</dcterms:created>'
        '<dcterms:modified xsi:type="dcterms:W3CDTF">2024-01-02T03:04:05Z</dcterms:modified>'
        '</cp:coreProperties>')
    app = (
        DECL + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/'
        'extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/'
        'docPropsVTypes"><Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity>'
        '<AppVersion>16.0300</AppVersion></Properties>')
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels)
        for i, part in enumerate(parts):
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1), part)
        z.writestr("xl/styles.xml", STYLES)
        z.writestr("xl/sharedStrings.xml", strings.part())
        z.writestr("docProps/core.xml", core)
        z.writestr("docProps/app.xml", app)


def write_openpyxl(table, out):
    import openpyxl
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for s in sheets_of(table):
        ws = wb.create_sheet(s["name"])
        for r, row in enumerate(s["rows"], start=1):
            for c, cell in enumerate(row, start=1):
                if cell is None:
                    continue
                if isinstance(cell, dict):
                    kind, value = kind_of(cell)
                    if kind == "inline":
                        cell = value
                    elif kind == "n":
                        ws.cell(r, c, float(value) if "." in value else int(value))
                        continue
                    else:
                        raise SystemExit("make_xlsx.py: openpyxl cannot write %s" % json.dumps(cell))
                # A text that starts with "=" is still text: openpyxl would take it for a formula.
                x = ws.cell(r, c, cell)
                x.data_type = "s"
                x.number_format = "@"
    wb.save(out)


def dump(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    out = sys.stdout
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                kind = {"s": "text", "n": "value", "f": "formula", "d": "date",
                        "b": "bool"}.get(cell.data_type, cell.data_type)
                content = cell.value if isinstance(cell.value, str) else (
                    cell.value.isoformat() if kind == "date" else repr(cell.value))
                content = (content.replace("\\", "\\\\").replace("\t", "\\t")
                           .replace("\n", "\\n").replace("\r", "\\r"))
                out.write("%s\t%s\t%s\t%s\t%s\n" % (ws.title, cell.coordinate, kind,
                                                   cell.number_format, content))


def main(argv):
    if len(argv) == 2 and argv[0] == "dump":
        dump(argv[1])
        return 0
    if len(argv) != 3 or argv[0] not in ("excel", "openpyxl"):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        table = json.load(f)
    (write_excel if argv[0] == "excel" else write_openpyxl)(table, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
