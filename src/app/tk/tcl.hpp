#pragma once
// A thin C++ layer over Tcl's C API.
//
// Contract: outside text never becomes Tcl script. Every command is run with Tcl_EvalObjv,
// one Tcl_Obj per word, and every text handed over is made valid UTF-8 first. Only the UI
// thread (the thread that created the interpreter) may call anything here.
#include <tcl.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace slm::app::tk {

// A failed Tcl command; the message is the interpreter's result.
class TclError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Once per process, before any interpreter: executable lookup and UTF-8 as system encoding.
void init_process(const char* argv0);

// A new interpreter with Tcl and Tk loaded and the root window "." withdrawn at once.
// Throws TclError (no display, missing library, …).
Tcl_Interp* create_root();

// One word of a command: a text (sanitised to UTF-8), a number, or a list of words.
class Word {
  public:
    Word(std::string_view text);
    Word(const std::string& text) : Word(std::string_view(text)) {}
    Word(const char* text) : Word(std::string_view(text)) {}
    Word(int value);
    Word(double value);
    Word(const Word& o);
    Word& operator=(const Word&) = delete;
    ~Word();
    Tcl_Obj* obj() const { return obj_; }

  private:
    struct Adopt {};
    Word(Adopt, Tcl_Obj* o);
    friend Word list(std::initializer_list<Word> items);
    Tcl_Obj* obj_;
};

// A Tcl list word: list({"Noto Sans", 12, "bold"}).
Word list(std::initializer_list<Word> items);

class Interp {
  public:
    explicit Interp(Tcl_Interp* ip = nullptr) : ip_(ip) {}
    Tcl_Interp* raw() const { return ip_; }

    // Runs one command, each word as it is; gives the result text or throws TclError.
    std::string call(std::initializer_list<Word> words) const;
    std::string call(const std::vector<Word>& words) const;
    // Like call, but a failure gives false and is otherwise ignored.
    bool try_call(std::initializer_list<Word> words) const noexcept;

    // Global variables (the -textvariable of labels).
    void set_var(std::string_view name, std::string_view value) const;
    void set_var(std::string_view name, double value) const;
    std::string get_var(std::string_view name) const;

    // Registers a Tcl command `name` (no arguments used) that calls `fn`. An exception from
    // `fn` is handed to `on_error` (never crosses Tcl's C frames). Replaces an earlier one.
    void command(const std::string& name, std::function<void()> fn,
                 std::function<void(std::exception_ptr)> on_error) const;

    // True while the root window "." exists.
    bool root_exists() const;

  private:
    Tcl_Interp* ip_;
};

// One-shot timer on the UI thread's event loop. Returns a token for cancel_timer.
Tcl_TimerToken after(int ms, std::function<void()> fn);

}  // namespace slm::app::tk
