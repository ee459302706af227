#!/usr/bin/python3
r"""Drives a headless LibreOffice Calc for the tests, as a person at the keyboard would.

Each run starts its own soffice with a private profile (made under --profile DIR, so that no
LibreOffice of the user's is touched), talks to it over a named pipe, and ends it: first by
asking it to quit, then by killing its process group by the process id this script started.
Nothing is left running, also when a step fails or the time limit (--timeout, 120 s) passes.

  lo_edit.py edit --profile DIR [--infilter OPTIONS] [EDIT]... [--dump] [--save FORMAT OUT]... IN
      Opens IN as a double-click does: LibreOffice's own type detection and no filter options (a
      CSV file is imported with the defaults: Windows-1252, numbers and formulas recognised).
      --infilter OPTIONS imports a CSV file with these options of the Text CSV filter instead
      (as "44,34,76,1,1/2/2/2,1033,true,false": comma, double quote, UTF-8, from line 1, columns
      1 and 2 as text, English, quoted fields as text, no special numbers). Then, in order:
        --replace COL OLD NEW  Find & Replace, Replace All, with column COL (a letter: C) selected:
                               every OLD within a cell of that column becomes NEW (the dialog's
                               defaults: substrings, no regular expression, case ignored).
        --sheet NAME           makes the edits after it (and --dump) on the sheet NAME; they are
                               on the first sheet until then.
        --type CELL TEXT       types TEXT into CELL (A1 notation) and presses Enter: the text goes
                               through the input line, so that in a General cell 42 becomes a
                               number and =1+1 a formula, while a cell with the text format @
                               keeps what was typed as text.
      --dump prints each non-empty cell of the first sheet after the edits, one a line:
        CELL<TAB>text|value|formula<TAB>NUMBER FORMAT<TAB>CONTENT
      with the text of a text cell, the number of a value cell, the formula of a formula cell;
      a backslash, tab, line feed and carriage return in CONTENT are written \\, \t, \n, \r.
      --save writes the document (several --save write several files):
        xlsx      Excel 2007-365 (Calc MS Excel 2007 XML), as File > Save As .xlsx
        csv       Text CSV with LibreOffice's default options (no filter options)
        csv-utf8  Text CSV: comma, double quote, UTF-8, every text cell quoted, contents as shown
  lo_edit.py convert --profile DIR --to FORMAT --outdir DIR [--infilter OPTIONS] IN...
      Runs soffice --headless --convert-to on the files, one run: OUTDIR/NAME.xlsx or NAME.csv.
      FORMAT is one of the three above; csv passes no filter options. --infilter as for edit.

Exit status 0 when every step worked; otherwise 1 with the reason on standard error, and
soffice's own output after it.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

SOFFICE = "soffice"
CSV_FILTER = "Text - txt - csv (StarCalc)"
CSV_UTF8_OPTIONS = "44,34,76,1,,1033,true,false,true,false,false"
CONVERT_TO = {
    "xlsx": "xlsx:Calc MS Excel 2007 XML",
    "csv": "csv",
    "csv-utf8": "csv:%s:%s" % (CSV_FILTER, CSV_UTF8_OPTIONS),
}


class Failure(Exception):
    pass


class Office:
    """One soffice process of ours, in its own process group, ended by its process id."""

    def __init__(self, profile, args, timeout):
        os.makedirs(profile, exist_ok=True)
        self.log_path = os.path.join(profile, "soffice.log")
        self.log = open(self.log_path, "wb")
        command = [SOFFICE, "-env:UserInstallation=file://" + os.path.abspath(profile),
                   "--headless", "--invisible", "--norestore", "--nologo", "--nodefault"] + args
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.expired = False
        self.ended = False
        # A UNO call that never returns cannot be interrupted from this thread; killing soffice
        # makes it fail instead.
        self.watchdog = threading.Timer(timeout, self._expire)
        self.watchdog.daemon = True
        self.watchdog.start()

    def _expire(self):
        self.expired = True
        self._kill_group()

    def _kill_group(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self, seconds):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        if self.ended:
            return
        self.ended = True
        self.watchdog.cancel()
        # Also when soffice has quit: what it started in its group goes with it.
        self._kill_group()
        self.process.wait()
        self.log.close()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def url(path):
    import uno
    return uno.systemPathToFileUrl(os.path.abspath(path))


def prop(name, value):
    from com.sun.star.beans import PropertyValue
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def connect(office, pipe, timeout):
    import uno
    from com.sun.star.connection import NoConnectException
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + timeout
    while True:
        try:
            return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except NoConnectException:
            if office.process.poll() is not None:
                raise Failure("soffice ended before it accepted a connection")
            if time.monotonic() > deadline:
                raise Failure("soffice did not accept a connection")
            time.sleep(0.05)


def escape(text):
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def dump(doc, sheet):
    from com.sun.star.table.CellContentType import EMPTY, FORMULA, TEXT
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    last_col = cursor.RangeAddress.EndColumn
    last_row = cursor.RangeAddress.EndRow
    formats = doc.NumberFormats
    for row in range(last_row + 1):
        for col in range(last_col + 1):
            cell = sheet.getCellByPosition(col, row)
            kind = cell.Type
            if kind == EMPTY:
                continue
            if kind == TEXT:
                name, content = "text", cell.String
            elif kind == FORMULA:
                name, content = "formula", cell.Formula
            else:
                name, content = "value", repr(cell.Value)
            code = formats.getByKey(cell.NumberFormat).FormatString
            print("%s%d\t%s\t%s\t%s" % (column_name(col), row + 1, name, code, escape(content)))


def column_name(index):
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


def column_index(name):
    index = 0
    for c in name.upper():
        if not "A" <= c <= "Z":
            raise Failure("not a column: %r" % name)
        index = index * 26 + ord(c) - ord("A") + 1
    if index == 0:
        raise Failure("not a column: %r" % name)
    return index - 1


def save(doc, form, path):
    if form == "xlsx":
        props = (prop("FilterName", "Calc MS Excel 2007 XML"),)
    elif form == "csv":
        props = (prop("FilterName", CSV_FILTER),)
    else:
        props = (prop("FilterName", CSV_FILTER),
                 prop("FilterOptions", CSV_UTF8_OPTIONS))
    doc.storeToURL(url(path), props + (prop("Overwrite", True),))


def edit(args, office, pipe):
    ctx = connect(office, pipe, args.timeout)
    smgr = ctx.ServiceManager
    desktop = smgr.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    props = [prop("Hidden", True)]
    if args.infilter is not None:
        # The options count only with the filter named.
        props += [prop("FilterName", CSV_FILTER), prop("FilterOptions", args.infilter)]
    doc = desktop.loadComponentFromURL(url(args.input), "_blank", 0, tuple(props))
    if doc is None or not hasattr(doc, "Sheets"):
        raise Failure("LibreOffice did not open %s as a spreadsheet" % args.input)
    try:
        sheet = doc.Sheets.getByIndex(0)
        controller = doc.CurrentController
        dispatcher = smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", ctx)
        for step in args.steps:
            if step[0] == "sheet":
                if not doc.Sheets.hasByName(step[1]):
                    raise Failure("--sheet: no sheet %r" % step[1])
                sheet = doc.Sheets.getByName(step[1])
                controller.setActiveSheet(sheet)
            elif step[0] == "replace":
                _, col, old, new = step
                column = sheet.Columns.getByIndex(column_index(col))
                descriptor = column.createReplaceDescriptor()
                descriptor.SearchString = old
                descriptor.ReplaceString = new
                column.replaceAll(descriptor)
            else:
                _, cell, text = step
                # setFormula and setString bypass the cell's number format (42 typed into a
                # text cell would be a number, or 42 into a General one text); the input line
                # applies it as typing does.
                try:
                    target = sheet.getCellRangeByName(cell)
                except Exception:
                    raise Failure("--type: not a cell: %r" % cell)
                controller.select(target)
                dispatcher.executeDispatch(controller.Frame, ".uno:EnterString", "", 0,
                                           (prop("StringName", text),))
        if args.dump:
            dump(doc, sheet)
            sys.stdout.flush()
        for form, path in args.save or []:
            save(doc, form, path)
    finally:
        # Once the document is saved, soffice going down while it closes it (LibreOffice 7.4 has
        # been seen to abort in its idle timer then) takes nothing from what was saved.
        try:
            doc.close(True)
        except Exception:
            pass
    try:
        desktop.terminate()
    except Exception:
        pass  # the bridge goes down with soffice
    office.wait(30)


class Step(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        steps = getattr(namespace, "steps", None) or []
        steps.append([self.dest] + list(values))
        namespace.steps = steps


def parse(argv):
    parser = argparse.ArgumentParser(prog="lo_edit.py")
    sub = parser.add_subparsers(dest="command", required=True)
    e = sub.add_parser("edit")
    e.add_argument("--profile", required=True)
    e.add_argument("--infilter")
    e.add_argument("--replace", nargs=3, action=Step, metavar=("COL", "OLD", "NEW"))
    e.add_argument("--type", nargs=2, action=Step, metavar=("CELL", "TEXT"))
    e.add_argument("--sheet", nargs=1, action=Step, metavar="NAME")
    e.add_argument("--dump", action="store_true")
    e.add_argument("--save", nargs=2, action="append", metavar=("FORMAT", "OUT"))
    e.add_argument("--timeout", type=float, default=120)
    e.add_argument("input")
    c = sub.add_parser("convert")
    c.add_argument("--profile", required=True)
    c.add_argument("--to", required=True, choices=sorted(CONVERT_TO))
    c.add_argument("--outdir", required=True)
    c.add_argument("--infilter")
    c.add_argument("--timeout", type=float, default=120)
    c.add_argument("inputs", nargs="+")
    args = parser.parse_args(argv)
    if args.command == "edit":
        args.steps = getattr(args, "steps", None) or []
        for form, _ in args.save or []:
            if form not in CONVERT_TO:
                parser.error("--save: unknown format %r" % form)
    return args


def main(argv):
    args = parse(argv)
    # A test that gives up sends SIGTERM; soffice is ended on the way out then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.command == "convert":
        extra = [] if args.infilter is None else ["--infilter=%s:%s" % (CSV_FILTER, args.infilter)]
        office = Office(args.profile, extra + ["--convert-to", CONVERT_TO[args.to], "--outdir",
                                               args.outdir] + args.inputs, args.timeout)
        step = lambda: convert(args, office)
    else:
        pipe = "chronoset_lo_%d" % os.getpid()
        office = Office(args.profile, ["--accept=pipe,name=%s;urp;" % pipe], args.timeout)
        step = lambda: edit(args, office, pipe)
    try:
        step()
    except Exception as e:
        reason = "soffice killed after %g s" % args.timeout if office.expired else str(e)
        office.end()
        sys.stderr.write("lo_edit.py: %s\n%s" % (reason, office.output()))
        return 1
    finally:
        office.end()
    return 0


def convert(args, office):
    status = office.wait(args.timeout + 1)
    if office.expired or status is None:
        raise Failure("soffice --convert-to did not end within %g s" % args.timeout)
    ext = "xlsx" if args.to == "xlsx" else "csv"
    missing = [p for p in args.inputs if not os.path.exists(os.path.join(
        args.outdir, os.path.splitext(os.path.basename(p))[0] + "." + ext))]
    if status != 0 or missing:
        raise Failure("soffice --convert-to failed (status %s), not written: %s"
                      % (status, " ".join(missing)))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
