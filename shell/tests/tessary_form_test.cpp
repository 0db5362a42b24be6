// SPDX-License-Identifier: GPL-3.0-or-later
#include "tessary_form.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <optional>

#include "form_components.h"
#include "platform/exceptions.h"
#include "qt_application.h"
#include "temp_dir.h"

namespace {

using shell::TTessary;
using shell_test::LabelOf;
using shell_test::PictureStatus;
using shell_test::TickTimer;
using shell_test::TuneStatus;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// A form whose drive C and working directory are fresh folders. The program
// folder is C:\TESSARY.
class FormTest : public ::testing::Test, protected shell_test::WithQtApplication {
protected:
    // Points MainPath at C:\TESSARY and puts the given lines under [General]. Call it before
    // FormCreate, which reads the settings. Each setting needs its own newline, as in
    // "NumPics=1\nNumSeconds=abc\n".
    void WriteSettings(const std::string& general_section) {
        WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
        WriteFile(program_dir(), "");
        WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\n" + general_section);
    }
    // Gives the path of a file inside the program folder, not of the folder itself; writing it
    // empty puts something in that folder.
    std::filesystem::path program_dir() const { return drive_c_ / "TESSARY/.keep"; }

    // The order of these members matters. The folder must exist before the variable can name it,
    // and both come before the form. Destruction runs the other way, so the form goes first and
    // the folder last. The QApplication is made in the base class, before any of them, as a widget
    // needs one.
    TempDir drive_c_;
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.path().string()};
    // Empty until a test fills it, because C:\TESSARY does not exist when the fixture is built;
    // WriteSettings has to run first.
    std::optional<ScopedWorkingDir> cwd_;
    TTessary form_;
};

struct LabelCase {
    const char* name;
    int left;
    int top;
    // Width in pixels of the text in its original font, used as the base for the tolerance below.
    int width_in_layout;
    // Null when the exact text is not compared; such a label still has its position and right edge
    // checked.
    const char* text;
};

TEST_F(FormTest, LayoutMatchesTheStoredOne) {
    EXPECT_EQ(form_.windowTitle(), "The Tessary v2.0");
    EXPECT_EQ(form_.size(), QSize(329, 183));
    EXPECT_FALSE(form_.windowIcon().isNull());
    EXPECT_TRUE(form_.windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(form_.windowIcon().availableSizes().contains(QSize(32, 32)));
    EXPECT_FALSE(TickTimer(form_)->Enabled());

    const LabelCase cases[] = {
        {"Label1", 8, 8, 215, "Did not change the Windows 95 boot screen."},
        {"Label2", 8, 24, 106, "Did not play a Midi File"},
        {"Label3", 8, 48, 259, "If you wish to change the way the Tessary works, edit "},
        {"Label4", 8, 64, 228, "the file TESSARY.INI in the tessary's directory."},
        {"Label7", 8, 88, 204, "Windows 95 Logo Tessary and Midi Player"},
        {"Label6", 8, 104, 230, nullptr},
        {"Label8", 8, 120, 118, nullptr},
        {"Label5", 8, 136, 296, nullptr},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QLabel* label = LabelOf(form_, c.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->pos(), QPoint(c.left, c.top));
        // The substitute font must keep every line inside the window, and
        // the fixed texts close to the width they had in the original font.
        EXPECT_LE(label->x() + label->width(), form_.width());
        if (c.text != nullptr) {
            EXPECT_EQ(label->text(), c.text);
            // Allows ten per cent more, rounded down: a layout width of 215 permits 215 * 110 /
            // 100 = 236 pixels.
            EXPECT_LE(label->width(), c.width_in_layout * 110 / 100);
        }
    }
    EXPECT_TRUE(LabelOf(form_, "Label8")->text().startsWith("eMail : "));
    EXPECT_TRUE(LabelOf(form_, "Label5")->text().startsWith("WWW   : "));
}

// The window names its font's family outright: it must be the font Qt itself
// comes to for the layout's one, through the substitutes.
TEST_F(FormTest, LabelsAreDrawnInTheFontQtGivesTheLayoutsOwn) {
    QFont layout_font(QStringLiteral("MS Sans Serif"));
    layout_font.setPointSize(8);
    // QFontInfo describes the font that was really matched, where QFont would only repeat the
    // family requested. Comparing two of these therefore compares the results of substitution.
    const QFontInfo expected(layout_font);
    const QList<QLabel*> labels = form_.findChildren<QLabel*>();
    // Guards the loop, which would pass without checking anything if no labels were found.
    ASSERT_EQ(labels.size(), 8);
    for (const QLabel* label : labels) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QFontInfo drawn(label->font());
        EXPECT_EQ(drawn.family(), expected.family());
        EXPECT_EQ(drawn.pixelSize(), expected.pixelSize());
        EXPECT_EQ(drawn.styleName(), expected.styleName());
    }
}

TEST_F(FormTest, NoSettingsFileKeepsBothStatusLinesAndEndsAtTheThirdTick) {
    // The handler is called directly, with no message loop running, so the timer is enabled but no
    // tick arrives and TickCount stays 0. With no WIN.INI on the drive, MainDir and the limit of 3
    // are the defaults.
    form_.FormCreate(&form_);
    EXPECT_EQ(form_.MainDir, "C:\\program files\\tessary\\");
    EXPECT_EQ(PictureStatus(form_), "Did not change the Windows 95 boot screen.");
    EXPECT_EQ(TuneStatus(form_), "Did not play a Midi File");
    EXPECT_EQ(form_.SecondsLimit, 3);
    EXPECT_EQ(form_.TickCount, 0);
    EXPECT_TRUE(TickTimer(form_)->Enabled());
}

TEST_F(FormTest, BadNumberStopsTheHandlerBeforeTheTimer) {
    WriteSettings("NumPics=abc\nNumSeconds=9\n");
    try {
        form_.FormCreate(&form_);
        FAIL() << "no conversion error";
    } catch (const platform::EConvertError& e) {
        // The text has no full stop here, while the box in ApplicationTest shows the same message
        // with one, so it is added between the throw and the box.
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(PictureStatus(form_), "Did not change the Windows 95 boot screen.");
    EXPECT_EQ(form_.SecondsLimit, 0) << "NumSeconds must not have been read";
    EXPECT_FALSE(TickTimer(form_)->Enabled());
}

// Pins the order of the steps: the picture is copied before NumSeconds is converted, so the
// failure leaves a changed LOGO.SYS and status line behind, with the timer off.
TEST_F(FormTest, BadNumSecondsComesAfterThePictureStep) {
    WriteSettings("NumPics=1\nNumSeconds=abc\n");
    WriteFile(drive_c_ / "TESSARY/SUNSET.BMP", "BM picture bytes");
    cwd_.emplace(drive_c_ / "TESSARY");
    EXPECT_THROW(form_.FormCreate(&form_), platform::EConvertError);
    EXPECT_EQ(PictureStatus(form_), "Changed the Windows 95 boot screen to : SUNSET.BMP");
    EXPECT_EQ(test_support::ReadFile(drive_c_ / "LOGO.SYS"), "BM picture bytes");
    EXPECT_FALSE(TickTimer(form_)->Enabled());
}

TEST_F(FormTest, FailedPictureStepSkipsTheRest) {
    WriteSettings("NumPics=3\nNumMidis=3\nNumSeconds=9\n");
    cwd_.emplace(drive_c_ / "TESSARY");  // no bitmaps there
    try {
        form_.FormCreate(&form_);
        FAIL() << "no open error";
    } catch (const platform::EFOpenError& e) {
        // The message ends after the space because no bitmap was found and the file name is empty.
        EXPECT_STREQ(e.what(), "Cannot open file ");
    }
    EXPECT_EQ(PictureStatus(form_), "Did not change the Windows 95 boot screen.");
    EXPECT_EQ(TuneStatus(form_), "Did not play a Midi File");
    EXPECT_FALSE(TickTimer(form_)->Enabled());
    EXPECT_FALSE(std::filesystem::exists(drive_c_ / "LOGO.SYS"));
}

TEST_F(FormTest, ReadsTheLimitFromTheSettings) {
    // Zero differs from the default of 3, so finding it shows that the setting was read. The
    // handler accepts it and still starts the timer.
    WriteSettings("NumSeconds=0\n");
    form_.FormCreate(&form_);
    EXPECT_EQ(form_.MainDir, "C:\\TESSARY\\");
    EXPECT_EQ(form_.SecondsLimit, 0);
    EXPECT_TRUE(TickTimer(form_)->Enabled());
}

// quit_tick is the tick at which the quit must be posted, and minimised the window's state at that
// moment.
struct TickCase {
    std::int32_t seconds_limit;
    bool minimised;
    std::int32_t quit_tick;
};

TEST_F(FormTest, TicksMinimiseAtTheFifthAndQuitAtTheLimitOrTheCap) {
    // Limits from 1 to 301 quit at their own tick. Larger ones, zero and negative ones run to the
    // cap, 301. A limit of 4 quits before the fifth tick, so that window is never minimised.
    const TickCase cases[] = {
        {1, false, 1},     {3, false, 3},    {4, false, 4},    {5, true, 5},
        {6, true, 6},      {300, true, 300}, {301, true, 301}, {302, true, 301},
        {1000, true, 301}, {0, true, 301},   {-1, true, 301},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.seconds_limit);
        // A new form for each row, as a window minimised by an earlier row would spoil the check.
        // FormCreate is not called, so the real timer stays off and only the calls below tick.
        TTessary form;
        form.show();
        form.SecondsLimit = c.seconds_limit;
        form.TickCount = 0;
        std::int32_t quit_tick = 0;
        // The bound of 400 lies beyond the cap of 301; if no quit ever came, the loop would still
        // end, with quit_tick at 0 and the check failing.
        while (quit_tick == 0 && form.TickCount < 400) {
            form.Timer1Timer(TickTimer(form));
            // Asked after every tick, since this also takes the request out of the loop; the first
            // true answer marks the tick that posted it.
            if (shell_test::QuitRequestPosted()) {
                quit_tick = form.TickCount;
            }
        }
        EXPECT_EQ(quit_tick, c.quit_tick);
        EXPECT_EQ(form.isMinimized(), c.minimised);
    }
}

TEST_F(FormTest, RestoredWindowIsNotMinimisedAgain) {
    form_.show();
    form_.SecondsLimit = 8;
    for (int tick = 1; tick <= 5; ++tick) {
        form_.Timer1Timer(TickTimer(form_));
    }
    ASSERT_TRUE(form_.isMinimized());
    // Ticks 6 and 7 follow the restore. They show that minimising belongs to the fifth tick alone
    // and is not repeated on each later one.
    form_.showNormal();
    form_.Timer1Timer(TickTimer(form_));
    form_.Timer1Timer(TickTimer(form_));
    EXPECT_FALSE(form_.isMinimized());
    EXPECT_FALSE(shell_test::QuitRequestPosted());
    // The eighth tick reaches the limit, so the quit is expected now and not one tick earlier.
    form_.Timer1Timer(TickTimer(form_));
    EXPECT_TRUE(shell_test::QuitRequestPosted());
}

TEST_F(FormTest, RealTimerEndsTheLoopAtTheLimit) {
    WriteSettings("NumSeconds=2\n");
    form_.FormCreate(&form_);
    form_.show();
    constexpr int kGaveUp = 99;
    // Ends the loop after ten seconds if the ticks do not; the code 99 then fails the comparison
    // with 0 instead of leaving the test hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(kGaveUp); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(form_.TickCount, 2);
}

}  // namespace
