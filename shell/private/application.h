// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: owns the main form, runs the message loop and is
// where every exception that leaves an event handler ends up.
#pragma once

#include <QWidget>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace shell {

class TApplication {
public:
    // A QApplication must exist already. The main window does not end the
    // program by being the last one closed until `Run` shows it, so an error
    // box closed before that cannot end the program early.
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // The caption of error boxes.
    void SetTitle(const std::string& title) { title_ = title; }
    const std::string& Title() const { return title_; }

    // Creates a form (from `arguments`) and runs its start-up handler; an
    // exception that leaves the handler is shown by `HandleException` and
    // creation goes on. The first form created is the main form, owned by the
    // application.
    template <typename TForm, typename... Arguments>
    TForm* CreateForm(Arguments&&... arguments) {
        auto form = std::make_unique<TForm>(std::forward<Arguments>(arguments)...);
        TForm* created = form.get();
        if (!main_form_) {
            main_form_ = std::move(form);
        }
        try {
            created->FormCreate(created);
        } catch (...) {
            HandleException(std::current_exception());
        }
        return created;
    }

    QWidget* MainForm() const { return main_form_.get(); }

    // Shows the main form and processes messages until a quit request.
    int Run();

    // Shows the exception's message with "." appended, captioned with the
    // title, stop icon, OK button, modal over the whole application.
    void HandleException(std::exception_ptr error);

private:
    std::string title_;
    std::unique_ptr<QWidget> main_form_;
};

// The one application object while it exists, else null.
extern TApplication* Application;

// Routes an exception caught at an event handler's boundary to the
// application object (or to the log when there is none, as in unit tests).
void HandleEventException(std::exception_ptr error);

}  // namespace shell
