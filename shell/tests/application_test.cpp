// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>

#include "form_components.h"
#include "platform/exceptions.h"
#include "qt_application.h"
#include "temp_dir.h"
#include "tessary_form.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

struct SeenBox {
    bool shown = false;
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool application_modal = false;
    bool main_form_visible = false;
};

// Answers the next error box, noting what it showed. Looks for it every few
// milliseconds, as it may open inside a handler that has yet to run.
void AnswerNextBox(SeenBox& seen, const QWidget* main_form) {
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll, &seen, main_form] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        seen = {true,
                box->windowTitle(),
                box->text(),
                box->icon(),
                box->standardButtons(),
                box->windowModality() == Qt::ApplicationModal,
                main_form != nullptr && main_form->isVisible()};
        box->button(QMessageBox::Ok)->click();
    });
    poll->start(5);
}

class ApplicationTest : public ::testing::Test, protected shell_test::WithQtApplication {
protected:
    ApplicationTest() { application_.SetTitle("The Tessary V1.0"); }
    TempDir drive_c_;
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.path().string()};
    shell::TApplication application_;
};

TEST_F(ApplicationTest, BadSettingShowsTheBoxBeforeTheWindowThenTheWindowStays) {
    WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\T\n");
    WriteFile(drive_c_ / "T/TESSARY.INI", "[General]\nNumPics=abc\n");
    SeenBox seen;
    // The box appears while the form is being created, so the answer must be
    // queued first; the main form is not known yet and cannot be visible.
    AnswerNextBox(seen, nullptr);
    auto* form = application_.CreateForm<shell::TTessary>();
    EXPECT_EQ(application_.MainForm(), form);

    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.caption, "The Tessary V1.0");
    EXPECT_EQ(seen.text, "'abc' is not a valid integer value.");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    EXPECT_TRUE(seen.application_modal);
    EXPECT_FALSE(form->isVisible());

    // With the timer never started the window stays until it is closed.
    EXPECT_FALSE(shell_test::TickTimer(*form)->Enabled());
    bool visible_while_running = false;
    QTimer::singleShot(100, [&] {
        visible_while_running = form->isVisible();
        form->close();
    });
    EXPECT_EQ(application_.Run(), 0);
    EXPECT_TRUE(visible_while_running);
}

TEST_F(ApplicationTest, ExceptionFromATickHandlerReachesTheBox) {
    auto* form = application_.CreateForm<shell::TTessary>();
    form->show();
    SeenBox seen;
    AnswerNextBox(seen, form);
    shell_test::TickTimer(*form)->OnTimer = [form](QObject*) {
        shell_test::TickTimer(*form)->SetEnabled(false);
        throw platform::EReadError();
    };
    shell_test::TickTimer(*form)->SetInterval(1);
    QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "Stream read error.");
    EXPECT_TRUE(seen.main_form_visible);
}

TEST_F(ApplicationTest, ClosingTheWindowEndsTheProgram) {
    auto* form = application_.CreateForm<shell::TTessary>();
    QTimer::singleShot(0, form, [form] { form->close(); });
    EXPECT_EQ(application_.Run(), 0);
}

}  // namespace
