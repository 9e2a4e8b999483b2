// Debian's chromium, headless, driven through its DevTools protocol: a page is opened, and
// the test evaluates JavaScript in it and types into it as a person would. Blocking calls for
// test bodies; the browser is a child of the test process, runs with a fresh profile in a
// temporary directory, reaches nothing but the addresses the test gives it, and is stopped
// by its PID when the object goes out of scope.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

class HeadlessBrowser {
 public:
  // Starts chromium on url, connects to that page and waits until it has loaded. Throws std::runtime_error (with the
  // browser's log) when it does not come up within 60 s.
  explicit HeadlessBrowser(const std::string& url);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Evaluates a JavaScript expression in the page and returns its value converted with
  // String(); a thrown exception comes back as "exception: <text>".
  std::string Eval(const std::string& expression);
  // Polls expression every 50 ms until it evaluates to want; false when limit passes.
  bool WaitFor(const std::string& expression, const std::string& want,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Types text into the focused element as one input (as an input method does), so any
  // character, not only those on a keyboard.
  void InsertText(const std::string& text);
  // Presses and releases a key with modifiers (1 Alt, 2 Ctrl, 4 Meta, 8 Shift), for example
  // PressKey("Enter", 13, 2) for Ctrl+Enter.
  void PressKey(const std::string& key, int keyCode, int modifiers);
  std::string Log() const;

 private:
  // Sends one DevTools command and returns the raw answer with the same id.
  std::string call(const std::string& method, const std::string& paramsJSON);

  struct conn;
  TempDir dir_;
  Process browser_;
  std::unique_ptr<conn> conn_;
  int nextID_ = 1;
};

}  // namespace testsupport
