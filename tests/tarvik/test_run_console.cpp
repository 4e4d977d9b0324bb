// Running programs: the process slot with real Python children (input, stop of a whole
// process tree, hostile output), the console's scroll-back and history, Run and shell lines
// from the main window, and the traceback hand-over with its clickable frames.
#include "common/text.hpp"
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "agents/ui/orchestrator_window.hpp"
#include "gui/theme.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/run/run_output.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace tarvik::shell;
namespace gui = tarvik::gui;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

const std::string PY = "/usr/bin/python3";

// Everything the slot posted, drained the way the main window does, minus the console.
struct Collector {
    tarvik::gui::OutputQueue q;
    std::string text;
    int callbacks = 0;
    void drain() {
        for (auto& item : q.take_all()) {
            if (item.tag == "callback") {
                item.callback();
                ++callbacks;
            } else {
                text += item.text;
            }
        }
    }
    bool wait_for(ProcessManager& pm, int ms = 15000) {
        return wait_until(
            [&] {
                drain();
                return !pm.running();
            },
            ms);
    }
};

bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string console_text(IDE& ide) { return ide.console()->output()->toPlainText().toStdString(); }
bool console_has(IDE& ide, const std::string& s) { return console_text(ide).find(s) != std::string::npos; }

void submit(IDE& ide, const std::string& line) {
    ide.console()->input()->setText(QString::fromStdString(line));
    QTest::keyClick(ide.console()->input(), Qt::Key_Return);
}

}  // namespace

TEST(ProcessManagerTest, FeedsInputAndReportsTheExit) {
    TempProject p;
    p.write("ask.py", "name = input('name? ')\nprint('hello', name)\nraise SystemExit(3)\n");
    Collector c;
    ProcessManager pm(c.q);
    bool done = false;
    ASSERT_TRUE(pm.spawn({PY, "-u", p.path("ask.py")}, p.root(), false, [&] { done = true; }));
    EXPECT_TRUE(pm.running());
    // The prompt has no line break: it still shows while the program waits.
    ASSERT_TRUE(wait_until([&] { c.drain(); return c.text.find("name? ") != std::string::npos; }, 10000)) << c.text;
    pm.write_stdin("Ada\n");
    ASSERT_TRUE(c.wait_for(pm));
    c.drain();
    EXPECT_EQ(c.text, "name? hello Ada\n[exit 3]\n");
    EXPECT_TRUE(done);
    EXPECT_EQ(c.callbacks, 1);

    // A second start while the slot is taken is refused with its own line.
    ASSERT_TRUE(pm.spawn({PY, "-c", "import time; time.sleep(30)"}, p.root()));
    EXPECT_FALSE(pm.spawn({PY, "-c", "print(1)"}, p.root()));
    pm.stop();
    ASSERT_TRUE(c.wait_for(pm));
    EXPECT_NE(c.text.find("A process is already running. Stop it first.\n"), std::string::npos);
}

TEST(ProcessManagerTest, StandardErrorArrivesAsErrorLinesNeverMixedIntoOutputLines) {
    TempProject p;
    // Half lines on both streams at once: each stream's line must stay whole and keep its tag.
    p.write("both.py",
            "import sys, time\n"
            "sys.stdout.write('out-a'); sys.stdout.flush()\n"
            "sys.stderr.write('err-a'); sys.stderr.flush()\n"
            "time.sleep(0.3)\n"
            "sys.stdout.write('out-b\\n'); sys.stdout.flush()\n"
            "sys.stderr.write('err-b\\n'); sys.stderr.flush()\n");
    tarvik::gui::OutputQueue q;
    ProcessManager pm(q);
    ASSERT_TRUE(pm.spawn({PY, "-u", p.path("both.py")}, p.root()));
    std::map<std::string, std::string> by_tag;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& item : q.take_all()) by_tag[item.tag] += item.text;
            return !pm.running();
        },
        15000));
    for (auto& item : q.take_all()) by_tag[item.tag] += item.text;
    EXPECT_EQ(by_tag["out"], "out-aout-b\n");
    EXPECT_EQ(by_tag["err"], "err-aerr-b\n");
    EXPECT_EQ(by_tag["meta"], "[exit 0]\n");
}

TEST(ProcessManagerTest, StopEndsTheWholeProcessTree) {
    TempProject p;
    // The grandchild would outlive a stop that only reached the direct child.
    p.write("tree.py",
            "import subprocess, sys, time\n"
            "g = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
            "print('grandchild', g.pid, flush=True)\n"
            "time.sleep(60)\n");
    p.write("stubborn.py",
            "import signal, time\n"
            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "print('ready', flush=True)\n"
            "time.sleep(60)\n");
    Collector c;
    ProcessManager pm(c.q);
    ASSERT_TRUE(pm.spawn({PY, "-u", p.path("tree.py")}, p.root()));
    ASSERT_TRUE(wait_until([&] { c.drain(); return c.text.find('\n') != std::string::npos; }, 10000));
    const long grandchild = std::stol(c.text.substr(c.text.find(' ') + 1));
    ASSERT_TRUE(process_alive(grandchild));
    pm.stop();
    ASSERT_TRUE(c.wait_for(pm, 10000));
    EXPECT_NE(c.text.find("[exit -15]"), std::string::npos) << c.text;
    EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }, 3000));

    // A child that ignores the termination request is killed once the grace time is over.
    c.text.clear();
    ASSERT_TRUE(pm.spawn({PY, "-u", p.path("stubborn.py")}, p.root()));
    ASSERT_TRUE(wait_until([&] { c.drain(); return c.text.find("ready") != std::string::npos; }, 10000));
    pm.stop();
    ASSERT_TRUE(c.wait_for(pm, ProcessManager::KILL_GRACE_MS + 10000));
    EXPECT_NE(c.text.find("[exit -9]"), std::string::npos) << c.text;
}

TEST(ProcessManagerTest, HostileChildrenEndWithAClearLine) {
    TempProject p;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expect;  // the whole output, or (when `contains`) a part of it
        bool contains;
    };
    const std::vector<Case> cases = {
        {"exits at once", {PY, "-c", "raise SystemExit(7)"}, "[exit 7]\n", false},
        {"invalid UTF-8 is replaced",
         {PY, "-c", "import sys; sys.stdout.buffer.write(b'a\\xff\\xfeb\\n')"},
         "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n[exit 0]\n", false},
        {"CR LF and lone CR end lines, a last line without a break is kept",
         {PY, "-c", "import sys; sys.stdout.buffer.write(b'one\\r\\ntwo\\rthree')"},
         "one\ntwo\nthree[exit 0]\n", false},
        {"missing interpreter", {"/nonexistent/python3", "-u", "x.py"}, "Failed to start: No such file or directory", true},
        {"empty interpreter", {"", "-u", "x.py"}, "Failed to start: ", true},
        {"not an executable", {p.write("notpython", "hello\n"), "-u"}, "Failed to start: ", true},
    };
    for (const Case& k : cases) {
        Collector c;
        ProcessManager pm(c.q);
        ASSERT_TRUE(pm.spawn(k.args, p.root())) << k.what;
        ASSERT_TRUE(c.wait_for(pm)) << k.what;
        c.drain();
        if (k.contains) EXPECT_NE(c.text.find(k.expect), std::string::npos) << k.what << ": " << c.text;
        else EXPECT_EQ(c.text, k.expect) << k.what;
        EXPECT_FALSE(pm.running()) << k.what;
    }

    // A 10 MB line travels in pieces and arrives whole; the slot frees itself.
    Collector c;
    ProcessManager pm(c.q);
    ASSERT_TRUE(pm.spawn({PY, "-c", "print('x' * 10_000_000); print('after')"}, p.root()));
    ASSERT_TRUE(c.wait_for(pm, 20000));
    c.drain();
    EXPECT_EQ(c.text.size(), 10'000'000u + std::string("\nafter\n[exit 0]\n").size());
    EXPECT_EQ(c.text.substr(10'000'000), "\nafter\n[exit 0]\n");

    // A program that never reads: typing into it does not block the window, and it still stops.
    Collector d;
    ProcessManager deaf(d.q);
    ASSERT_TRUE(deaf.spawn({PY, "-c", "import time; time.sleep(60)"}, p.root()));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 200; ++i) deaf.write_stdin(std::string(4096, 'z') + "\n");
    EXPECT_LT(t.elapsed(), 2000);
    deaf.stop();
    ASSERT_TRUE(d.wait_for(deaf));
}

TEST(ConsoleTest, ScrollBackAndLongLinesStayBounded) {
    Console console;
    // Ten times the scroll-back in one drain: only the newest lines are kept, in order.
    std::vector<ConsoleChunk> chunks;
    for (int i = 0; i < Console::SCROLLBACK_LINES * 10; ++i) chunks.push_back({"line " + std::to_string(i) + "\n", {}});
    chunks.push_back({"tail", "err"});
    console.write_many(std::move(chunks));
    QTextDocument* doc = console.output()->document();
    EXPECT_LE(doc->blockCount(), Console::SCROLLBACK_LINES + 1);
    EXPECT_EQ(doc->lastBlock().text().toStdString(), "tail");
    EXPECT_EQ(doc->lastBlock().previous().text().toStdString(),
              "line " + std::to_string(Console::SCROLLBACK_LINES * 10 - 1));
    // Line by line the same bound holds.
    for (int i = 0; i < 200; ++i) console.write("more\n");
    EXPECT_LE(doc->blockCount(), Console::SCROLLBACK_LINES + 1);

    // An endless line is cut once, with a note, and the next line starts fresh.
    console.clear();
    for (int i = 0; i < 30; ++i) console.write(std::string(1000, 'y'));
    console.write("\nnext\n");
    const QString first = doc->firstBlock().text();
    EXPECT_TRUE(first.startsWith(QString(Console::LINE_CHARS, 'y') + QString::fromUtf8(" … [line cut")));
    EXPECT_EQ(first.count(QString::fromUtf8("[line cut")), 1);
    EXPECT_EQ(doc->firstBlock().next().text(), "next");
}

TEST(ConsoleTest, TracebacksAndWarningsInTheErrorColourWithTheFirstLineKeptInView) {
    Console console;
    console.resize(600, 200);
    console.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&console));
    // The colour each line was drawn in, by its text.
    auto colour_of = [&](const QString& start) {
        for (QTextBlock b = console.output()->document()->begin(); b.isValid(); b = b.next())
            if (b.text().startsWith(start)) return b.begin().fragment().charFormat().foreground().color();
        return QColor();
    };
    const QColor err = tarvik::gui::theme_color("err"), plain = tarvik::gui::theme_color("console_fg");

    std::string out;
    for (int i = 0; i < 50; ++i) out += "before " + std::to_string(i) + "\n";
    console.write(out, "out");
    // A chained traceback, longer than the view, written the way a pipe delivers it: in pieces.
    std::string tb = "Traceback (most recent call last):\n";
    for (int i = 0; i < 40; ++i) tb += "  File \"/p/m.py\", line " + std::to_string(i + 1) + ", in f\n    f()\n";
    tb += "KeyError: 'a'\n\nDuring handling of the above exception, another exception occurred:\n\n";
    tb += "Traceback (most recent call last):\n  File \"/p/m.py\", line 99, in g\n    g()\nValueError: bad\n";
    for (std::size_t at = 0; at < tb.size(); at += 700) console.write(tb.substr(at, 700), "out");
    console.write("[exit 1]\n", "meta");

    EXPECT_EQ(colour_of("before 3"), plain);
    for (const char* line : {"Traceback (most", "  File \"/p/m.py\", line 7", "KeyError: 'a'", "During handling",
                             "ValueError: bad"})
        EXPECT_EQ(colour_of(line), err) << line;
    // The first line of the story is at the top of the view, not scrolled away by its tail.
    const QScrollBar* bar = console.output()->verticalScrollBar();
    EXPECT_LT(bar->value(), bar->maximum());
    const QTextBlock top = console.output()->cursorForPosition(QPoint(10, 10)).block();
    EXPECT_TRUE(top.text().startsWith("Traceback (most recent call last):")) << top.text().toStdString();

    // The program goes on writing: the view follows it again, and its lines are plain.
    console.write("after\n/p/m.py:3: DeprecationWarning: old\n", "out");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(colour_of("after"), plain);
    EXPECT_EQ(colour_of("/p/m.py:3: DeprecationWarning"), err);
}

TEST(ConsoleTest, HistoryWalksAndSkipsBlankLines) {
    std::vector<std::string> got;
    Console console(nullptr, [&](const std::string& l) { got.push_back(l); });
    QLineEdit* in = console.input();
    QTest::keyClick(in, Qt::Key_Up);  // nothing yet: nothing happens
    EXPECT_EQ(in->text(), "");
    for (const char* l : {"a", "  ", "b", "c"}) {
        in->setText(l);
        QTest::keyClick(in, Qt::Key_Return);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "  ", "b", "c"}));  // blank lines reach the owner
    EXPECT_EQ(console.history(), (std::vector<std::string>{"a", "b", "c"}));
    for (int i = 0; i < 3; ++i) QTest::keyClick(in, Qt::Key_Up);
    QTest::keyClick(in, Qt::Key_Down);
    EXPECT_EQ(in->text(), "b");
    QTest::keyClick(in, Qt::Key_Down);
    QTest::keyClick(in, Qt::Key_Down);
    EXPECT_EQ(in->text(), "");
}

TEST(RunOutputTest, LastTracebackAndItsFrames) {
    const std::deque<std::string> two = {"Traceback (most recent call last):", "  File \"/a.py\", line 1", "E: one",
                                         "ok", "Exception in Tkinter callback", "Traceback (most recent call last):",
                                         "  File \"/b.py\", line 9, in f", "ValueError: two"};
    EXPECT_EQ(last_traceback(two),
              "Exception in Tkinter callback\nTraceback (most recent call last):\n  File \"/b.py\", line 9, in f\n"
              "ValueError: two");
    EXPECT_EQ(last_traceback({"plain", "output"}), "");
    std::deque<std::string> huge = {"Traceback (most recent call last):"};
    for (int i = 0; i < 300; ++i) huge.push_back(std::string(100, 'q'));
    EXPECT_EQ(tarvik::common::cp_len(last_traceback(huge)), TRACEBACK_CHARS);

    const auto frames = traceback_frames("  File \"/x/y z.py\", line 12, in g\n  File \"<string>\", line 3\n");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].path, "/x/y z.py");
    EXPECT_EQ(frames[0].line, 12);
    EXPECT_EQ(frames[1].path, "<string>");

    // The buffer keeps the last lines only, however much arrives at once.
    std::deque<std::string> buf = {"old"};
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += std::to_string(i) + "\n";
    append_tail_lines(buf, flood, 400);
    ASSERT_EQ(buf.size(), 400u);
    EXPECT_EQ(buf.front(), "600");
    EXPECT_EQ(buf.back(), "999");
}

struct IdeRunTest : ::testing::Test {
    void SetUp() override { tarvik::testing::clear_ui_state(); }
    static bool wait_idle(IDE& ide, int ms = 15000) {
        return wait_until([&] { return !ide.procman->running() && ide.out_q.empty(); }, ms) &&
               (QTest::qWait(120), true);  // one more drain tick for the queue's last items
    }
};

TEST_F(IdeRunTest, RunFeedsInputFromTheConsoleLineAndIdleLinesRunInTheShell) {
    TempProject p;
    p.write("greet.py", "name = input()\nprint('hi ' + name)\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    ide.interpreter = PY;
    ASSERT_TRUE(ide.open_file(p.path("greet.py")));
    ide.menu_action("Run")->trigger();
    EXPECT_TRUE(console_has(ide, "$ " + PY + " -u greet.py\n(type into the console line below"));
    submit(ide, "Grace");
    ASSERT_TRUE(wait_idle(ide));
    const std::string out = console_text(ide);
    EXPECT_NE(out.find("Grace\nhi Grace\n[exit 0]"), std::string::npos) << out;

    // Nothing runs now: a blank line does nothing, anything else is a shell command in the
    // project folder.
    ide.console()->clear();
    submit(ide, "   ");
    EXPECT_FALSE(ide.procman->running());
    EXPECT_EQ(console_text(ide), "");
    submit(ide, "pwd; echo made > made.txt");
    ASSERT_TRUE(wait_idle(ide));
    EXPECT_EQ(console_text(ide), "$ pwd; echo made > made.txt\n" + fs::canonical(p.root()).string() + "\n[exit 0]\n");
    EXPECT_EQ(p.read("made.txt"), "made\n");

    // A second Run while one is going is refused before anything is saved.
    submit(ide, "sleep 30");
    ide.current_editor()->setPlainText("print('changed')\n");
    ide.run_file();
    EXPECT_TRUE(console_has(ide, "Already running. Stop it first."));
    EXPECT_EQ(p.read("greet.py"), "name = input()\nprint('hi ' + name)\n");
    ide.menu_action("Stop")->trigger();
    ASSERT_TRUE(wait_idle(ide));
}

TEST_F(IdeRunTest, RunOfOtherKindsOfFiles) {
    TempProject p;
    p.write("app.js", "console.log(1)\n");
    p.write("page.html", "<p>hi</p>\n");
    p.write("frozen.py", "print('as on disk')\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    ide.interpreter = PY;
    std::vector<QUrl> opened;
    ide.open_in_browser = [&](const QUrl& u) {
        opened.push_back(u);
        return true;
    };
    ide.open_file(p.path("app.js"));
    ide.run_file();
    EXPECT_TRUE(console_has(ide, "Run is for Python/HTML files only."));
    EXPECT_FALSE(ide.procman->running());

    Editor* page = ide.open_file(p.path("page.html"));
    page->setPlainText("<p>edited</p>\n");
    ide.menu_action("Preview HTML in Browser")->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(fs::absolute(p.path("page.html")).string())));
    EXPECT_EQ(p.read("page.html"), "<p>edited</p>\n");  // saved before the preview
    EXPECT_TRUE(console_has(ide, "Preview → browser: page.html"));
    EXPECT_FALSE(ide.procman->running());

    // A read-only (frozen) file runs as it is on disk, without a save attempt.
    Editor* frozen = ide.open_file(p.path("frozen.py"));
    frozen->set_read_only(true);
    ide.run_file();
    ASSERT_TRUE(wait_idle(ide));
    EXPECT_TRUE(console_has(ide, "as on disk\n[exit 0]"));
    EXPECT_FALSE(console_has(ide, "Refused"));

    // A missing interpreter is a console line, and the slot is free again.
    ide.interpreter = p.path("no-such-python");
    ide.run_file();
    ASSERT_TRUE(wait_idle(ide));
    EXPECT_TRUE(console_has(ide, "Failed to start: No such file or directory")) << console_text(ide);
}

TEST_F(IdeRunTest, TracebackNamesTheProjectFileAndIsStagedForTheAgents) {
    TempProject p;
    p.write("pkg/helper.py", "def boom():\n    x = 1\n    raise ValueError('bad value')\n");
    p.write("main.py", "import json\nfrom pkg.helper import boom\njson.loads('[1]')\nboom()\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    ide.interpreter = PY;

    ide._send_error_to_agents();
    EXPECT_TRUE(console_has(ide, "No traceback captured — run the file and reproduce the error first."));

    Editor* helper = ide.open_file(p.path("pkg/helper.py"));
    helper->setPlainText("def boom():\n    x = 1\n    raise ValueError('bad value')\n# unsaved note\n");
    ide.open_file(p.path("main.py"));
    ide.run_file();
    ASSERT_TRUE(wait_idle(ide));
    const std::string tb = ide._last_traceback();
    ASSERT_EQ(tb.rfind("Traceback (most recent call last):", 0), 0u) << console_text(ide);
    EXPECT_NE(tb.find("ValueError: bad value"), std::string::npos);
    const auto [path, key] = ide._tb_file_hint(tb);
    EXPECT_EQ(key, "pkg/helper.py");
    EXPECT_EQ(path, fs::absolute(p.path("pkg/helper.py")).string());
    // Library frames and files outside the project give no hint.
    EXPECT_EQ(ide._tb_file_hint("  File \"/usr/lib/python3.11/json/__init__.py\", line 3\n").second, "");
    EXPECT_EQ(ide._tb_file_hint("  File \"" + p.path("originals/main.py") + "\", line 3\n").second, "");

    // The Agent Workspace opens and takes the error: the file it rose in (the open tab's
    // buffer, unsaved note included) becomes the product, the traceback its evidence.
    ide.menu_action("Send Last Error to Agents")->trigger();
    EXPECT_FALSE(ide.take_staged_error());
    auto* ws = tarvik::agents::ui::find_orchestrator(&ide);
    ASSERT_TRUE(ws);
    const auto product = ws->product();
    EXPECT_EQ(product.value("evidence", std::string()), tb);
    EXPECT_EQ(product.value("name", std::string()), "helper.py");
    EXPECT_EQ(product.value("rel", std::string()), "pkg/helper.py");
    EXPECT_NE(product.value("source", std::string()).find("# unsaved note"), std::string::npos);

    // Pressed again with the workspace open, the newer error reaches the same window.
    ide.run_file();
    ASSERT_TRUE(wait_idle(ide));
    ide._send_error_to_agents();
    EXPECT_FALSE(ide.take_staged_error());
    EXPECT_EQ(tarvik::agents::ui::find_orchestrator(&ide), ws);
    EXPECT_EQ(ws->product().value("evidence", std::string()), ide._last_traceback());

    // The frame of the deepest project file is a link: a click opens it at that line.
    ide.open_file(p.path("main.py"));
    ide.resize(1200, 800);
    ide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
    QPlainTextEdit* out = ide.console()->output();
    const QString needle = QString::fromStdString("File \"" + path + "\", line 3");
    QTextCursor at = out->document()->find(needle);
    ASSERT_FALSE(at.isNull()) << console_text(ide);
    out->setTextCursor(QTextCursor(out->document()));  // no selection
    QTextCursor mid(out->document());
    mid.setPosition(at.selectionStart() + 3);
    out->ensureCursorVisible();
    out->verticalScrollBar()->setValue(out->verticalScrollBar()->maximum());
    const QPoint click = out->cursorRect(mid).center();
    ASSERT_FALSE(out->anchorAt(click).isEmpty());
    QTest::mouseClick(out->viewport(), Qt::LeftButton, {}, click);
    ASSERT_TRUE(ide.current_editor());
    EXPECT_EQ(ide.current_editor()->path, p.path("pkg/helper.py"));
    EXPECT_EQ(ide.current_editor()->textCursor().blockNumber() + 1, 3);
}
