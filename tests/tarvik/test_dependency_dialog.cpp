// The dependency manager against a real virtual environment (created once for the suite)
// and a small local package folder: listing, install, the reinstall question, details,
// pinning into requirements.txt, uninstall; and against a scripted stand-in interpreter for
// the ways pip fails.
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/run/dependency_dialog.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::testing::answer_next_box;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

// Reads the dialog's status line as a std::string so that assertions can compare it with literals
// or search it.
std::string status(const DependencyDialog& d) { return d.status_label()->text().toStdString(); }

// Polls until the dialog reports it is not busy. It returns false when the time runs out (two
// minutes by default), which makes the ASSERT_TRUE callers stop the test instead of checking a
// half-finished state.
bool wait_idle(const DependencyDialog& d, int ms = 120000) {
    return wait_until([&] { return !d.busy(); }, ms);
}

// Scans the top-level rows for an exact, case-sensitive match in column 0. It returns nullptr when
// no row has that name, and the uninstall check relies on that.
QTreeWidgetItem* row_of(const DependencyDialog& d, const std::string& name) {
    for (int i = 0; i < d.table()->topLevelItemCount(); ++i)
        if (d.table()->topLevelItem(i)->text(0).toStdString() == name) return d.table()->topLevelItem(i);
    return nullptr;
}

// One venv for every test here: creating it is the slow part. With the system pip visible
// to it (Debian's python3-pip), no copy of pip has to be installed into it.
struct Venv {
    TempProject dir;
    // Stays empty when venv creation fails, and the real-venv test asserts on that before it does
    // anything else.
    std::string python;
    std::string package;
    Venv() {
        // Exit status 0 means the system interpreter can import pip. The venv then borrows it
        // through --system-site-packages instead of getting its own copy.
        const bool system_pip = std::system("/usr/bin/python3 -c 'import pip' >/dev/null 2>&1") == 0;
        const std::string venv = dir.path("venv");
        // The venv path is wrapped in single quotes so the shell keeps a temporary path with
        // spaces as one argument.
        const std::string cmd = "/usr/bin/python3 -m venv " +
                                std::string(system_pip ? "--system-site-packages --without-pip " : "") + "'" + venv +
                                "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) python = venv + "/bin/python";
        // Version 1.2.3 is what the install, row, pin and uninstall assertions below expect to
        // see.
        dir.write("tinypkg/setup.py", "from setuptools import setup\nsetup(name='tinypkg', version='1.2.3', packages=['tinypkg'])\n");
        dir.write("tinypkg/tinypkg/__init__.py", "VALUE = 42\n");
        package = dir.path("tinypkg");
    }
};

struct DependencyDialogTest : ::testing::Test {
    // Shared by every test in the suite through a static member, so the venv is built once in
    // SetUpTestSuite and deleted with its folder in TearDownTestSuite.
    static inline std::unique_ptr<Venv> venv;
    static void SetUpTestSuite() { venv = std::make_unique<Venv>(); }
    static void TearDownTestSuite() { venv.reset(); }
};

}  // namespace

TEST(DependencyHelpersTest, SizesAndRequirementNames) {
    // The unit follows the raw byte count: 1536 / 1024 gives "1.5 KB", but 1048575 is one byte
    // short of 1 MiB and so stays "1024.0 KB". Values below 1024 print as whole bytes.
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {3u << 20, "3.0 MB"},
        {5ull << 40, "5.0 TB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(human_size(bytes), text) << bytes;
    // requirement_base keeps only the name in front of any version operator, extras bracket or ";
    // marker".
    const std::vector<std::pair<std::string, std::string>> names = {
        {"requests>=2", "requests"}, {"uvicorn[standard]", "uvicorn"}, {"Django==4.2", "Django"},
        {"pkg; python_version<'3.8'", "pkg"}, {"numpy~=1.0", "numpy"}, {"plain", "plain"}, {"x!=1", "x"}};
    for (const auto& [token, base] : names) EXPECT_EQ(requirement_base(token), base) << token;
}

TEST_F(DependencyDialogTest, InstallInspectPinAndUninstallInARealVenv) {
    ASSERT_FALSE(venv->python.empty()) << "python3 -m venv failed";
    TempProject project;
    std::string project_dir = project.root();
    // Both providers are called each time they are needed, and project_dir is captured by
    // reference, so clearing it later makes the dialog see no project.
    DependencyDialog dlg(nullptr, [] { return venv->python; }, [&] { return project_dir; });
    dlg.open_and_refresh();
    EXPECT_EQ(dlg.interpreter_label()->text().toStdString(), venv->python);
    EXPECT_EQ(status(dlg), "Loading package list (sizes are computed)…");
    // One operation at a time.
    dlg.refresh();
    EXPECT_EQ(status(dlg), "Busy — wait for the current operation.");
    ASSERT_TRUE(wait_idle(dlg));
    EXPECT_NE(status(dlg).find(" packages · "), std::string::npos) << status(dlg);
    EXPECT_NE(status(dlg).find(" total (global to this interpreter, shared by all projects)"), std::string::npos);
    EXPECT_EQ(dlg.installed().count("tinypkg"), 0u);

    // Install from the local folder, without any package index.
    dlg.install_entry()->setText(QString::fromStdString("--no-index --no-build-isolation " + venv->package));
    // Return in the entry starts the install and clears the entry at once.
    QTest::keyClick(dlg.install_entry(), Qt::Key_Return);
    EXPECT_EQ(dlg.install_entry()->text(), "");
    EXPECT_EQ(status(dlg), "Installing --no-index --no-build-isolation " + venv->package + "…");
    // Waits for both conditions, because the dialog may go idle before the refreshed listing
    // contains the package. The build gets three minutes.
    ASSERT_TRUE(wait_until([&] { return !dlg.busy() && dlg.installed().count("tinypkg"); }, 180000)) << status(dlg);
    EXPECT_EQ(dlg.installed().at("tinypkg"), "1.2.3");
    EXPECT_EQ(status(dlg), "Successfully installed tinypkg-1.2.3");  // pip's last line stays readable
    QTreeWidgetItem* row = row_of(dlg, "tinypkg");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(1), "1.2.3");
    EXPECT_TRUE(row->text(2).endsWith(" B") || row->text(2).endsWith(" KB")) << row->text(2).toStdString();

    // Asking again for an installed package (by its bare name, constraint or extras aside):
    // the question lists only the present one, and No keeps the entry as it was.
    dlg.install_entry()->setText("TinyPkg>=1.0 otherpkg");
    // The next message box is answered No, and its title and text are recorded for the checks
    // below.
    auto box = answer_next_box(QMessageBox::No);
    dlg.install();
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Already installed");
    EXPECT_NE(box->text.find("\n\n  TinyPkg 1.2.3\n\nReinstall / upgrade anyway?"), std::string::npos) << box->text;
    EXPECT_EQ(box->text.find("otherpkg"), std::string::npos);
    EXPECT_EQ(status(dlg), "Install skipped — already available.");
    EXPECT_EQ(dlg.install_entry()->text(), "TinyPkg>=1.0 otherpkg");

    // Details acts on the current row, so the tinypkg row is selected first.
    dlg.table()->setCurrentItem(row);
    dlg.details();
    ASSERT_TRUE(wait_idle(dlg));
    ASSERT_TRUE(dlg.details_text());
    EXPECT_EQ(dlg.details_text()->window()->windowTitle(), QString::fromUtf8("Details — tinypkg"));
    EXPECT_TRUE(dlg.details_text()->toPlainText().contains("Name: tinypkg"));
    EXPECT_TRUE(dlg.details_text()->toPlainText().contains("Files:"));

    // Pinning: every other line of requirements.txt stays as it was, CR LF ends included.
    struct Pin {
        const char* what;
        // nullopt means requirements.txt does not exist before the pin.
        std::optional<std::string> before;
        std::string after;
        std::string status;
    };
    const std::vector<Pin> pins = {
        {"missing file", std::nullopt, "tinypkg==1.2.3\n", "Added to requirements.txt: tinypkg==1.2.3"},
        {"CR LF without a final break", "requests>=2\r\n# keep me\r\nflask",
         "requests>=2\r\n# keep me\r\nflask\r\ntinypkg==1.2.3\r\n", "Added to requirements.txt: tinypkg==1.2.3"},
        {"already there in another case", "  TinyPKG>=1.0\nflask\n", "  TinyPKG>=1.0\nflask\n",
         "tinypkg already in requirements.txt"},
    };
    for (const Pin& pin : pins) {
        // Each case starts from a fresh file, or from none at all.
        fs::remove(project.path("requirements.txt"));
        if (pin.before) project.write("requirements.txt", *pin.before);
        dlg.add_to_requirements();
        EXPECT_EQ(project.read("requirements.txt"), pin.after) << pin.what;
        EXPECT_EQ(status(dlg), pin.status) << pin.what;
    }
    // With the file made read-only, the pin fails with a status that begins "requirements.txt: "
    // and leaves the content as it was.
    const std::string ro = project.write("requirements.txt", "flask\n");
    ::chmod(ro.c_str(), 0444);
    dlg.add_to_requirements();
    EXPECT_EQ(status(dlg).rfind("requirements.txt: ", 0), 0u) << status(dlg);
    EXPECT_EQ(project.read("requirements.txt"), "flask\n");
    // The project-dir lambda now returns an empty string, so pinning refuses with a hint.
    project_dir.clear();
    dlg.add_to_requirements();
    EXPECT_EQ(status(dlg), "Select a package and open a project first.");

    // Uninstall acts on the still-selected tinypkg row and asks first. Yes confirms it.
    auto yes = answer_next_box(QMessageBox::Yes);
    dlg.uninstall();
    EXPECT_TRUE(yes->shown);
    EXPECT_EQ(yes->text, "Uninstall tinypkg?");
    ASSERT_TRUE(wait_until([&] { return !dlg.busy() && !dlg.installed().count("tinypkg"); }, 120000)) << status(dlg);
    EXPECT_EQ(status(dlg), "Successfully uninstalled tinypkg-1.2.3");
    EXPECT_FALSE(row_of(dlg, "tinypkg"));
}

TEST(DependencyFailureTest, EveryFailureEndsInTheStatusLine) {
    TempProject dir;
    // A stand-in interpreter whose behaviour the test picks through the environment: the
    // listing (-c) follows FAKE_LIST, pip commands FAKE_PIP; otherwise it lists nothing.
    const std::string fake = dir.write("python",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = -c ]; then mode=\"$FAKE_LIST\"; else mode=\"$FAKE_PIP\"; fi\n"
                                       "case \"$mode\" in\n"
                                       "  garbage) echo 'not json' ;;\n"
                                       "  fail) echo 'ERROR: boom' >&2; exit 1 ;;\n"
                                       "  hang) exec sleep 30 ;;\n"
                                       "  silent) exit 4 ;;\n"
                                       "  *) echo '[]' ;;\n"
                                       "esac\n");
    ::chmod(fake.c_str(), 0755);
    // Captured by reference so the last check can point the dialog at a path that does not exist.
    std::string interpreter = fake;
    DependencyDialog dlg(nullptr, [&] { return interpreter; }, [] { return std::string(); });
    // A 1000 ms limit makes the "hang" mode (sleep 30) end as "timed out after 1 s".
    dlg.command_timeout_ms = 1000;
    struct Case {
        const char* list_mode;
        const char* pip_mode;  // "" for a plain listing
        std::string status;
    };
    // An empty pip_mode means a plain refresh. Otherwise an install runs with pip_mode and is
    // followed by a listing with list_mode.
    const std::vector<Case> cases = {
        {"garbage", "", "Could not parse package list."},
        {"fail", "", "ERROR: boom"},
        {"silent", "", "listing failed"},
        {"", "fail", "ERROR: boom"},
        {"", "silent", "[exit 4]"},
        {"", "hang", "Error: timed out after 1 s"},
        // The listing after pip fails too: pip's line stays in front.
        {"garbage", "silent", "[exit 4]  (list not refreshed: Could not parse package list.)"},
    };
    for (const Case& k : cases) {
        // Set before each operation so that the spawned script reads the new modes from its
        // inherited environment.
        setenv("FAKE_LIST", k.list_mode, 1);
        setenv("FAKE_PIP", k.pip_mode, 1);
        if (*k.pip_mode) {
            dlg.install_entry()->setText("something");
            dlg.install();
        } else {
            dlg.refresh();
        }
        ASSERT_TRUE(wait_idle(dlg, 20000)) << k.list_mode << "/" << k.pip_mode;
        EXPECT_EQ(status(dlg), k.status) << k.list_mode << "/" << k.pip_mode;
    }
    // No listing ever yields a package: the default mode prints "[]" and the other modes fail.
    EXPECT_TRUE(dlg.installed().empty());
    unsetenv("FAKE_LIST");
    unsetenv("FAKE_PIP");
    // A path that does not exist makes the process fail to start, and the status then begins with
    // "Error: ".
    interpreter = dir.path("missing-python");
    dlg.refresh();
    ASSERT_TRUE(wait_idle(dlg, 20000));
    EXPECT_EQ(status(dlg).rfind("Error: ", 0), 0u) << status(dlg);
}
