// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QtGlobal>

namespace shell {

// Publishes the application object through a global pointer, runs Qt's event loop for it and shows
// exceptions in a message box. The constructor sets the pointer and the destructor clears it.
// HandleEventException goes through that pointer and writes a log line instead when it is null.
TApplication* Application = nullptr;

TApplication::TApplication() {
    Application = this;
    // Until Run turns this back on, closing the last window does not make Qt quit.
    QApplication::setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication() {
    // A later object may have taken the pointer over, and then it must stay.
    if (Application == this) {
        Application = nullptr;
    }
}

int TApplication::Run() {
    QApplication::setQuitOnLastWindowClosed(true);
    if (main_form_) {
        main_form_->show();
    }
    return QApplication::exec();
}

void TApplication::HandleException(std::exception_ptr error) {
    std::string message;
    try {
        // Rethrowing gets at the exception's type and text; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown error";
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title_),
                    QString::fromStdString(message + "."), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void HandleEventException(std::exception_ptr error) {
    if (Application != nullptr) {
        Application->HandleException(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qWarning("tessary: %s", e.what());
    } catch (...) {
        qWarning("tessary: unknown error");
    }
}

}  // namespace shell
