/*
 * Turns C++ values into reference-counted Tcl words, evaluates them as commands and lets Tcl call
 * back into C++ closures. `init_process` comes first, then `create_root` makes the interpreter
 * that an `Interp` points at without owning it. A call gathers the object pointers of its words,
 * evaluates them and copies the result out, with a failure turned into TclError. In the other
 * direction, commands and timers carry a heap-allocated closure as ClientData, and their C
 * callbacks stop exceptions before these reach Tcl's frames.
 */
#include "app/tk/tcl.hpp"

#include <tk.h>

#include <exception>
#include <iostream>
#include <memory>

#include "slm_updater/text.hpp"

namespace slm::app::tk {

void init_process(const char* argv0) {
    Tcl_FindExecutable(argv0);
    Tcl_SetSystemEncoding(nullptr, "utf-8");
}

Tcl_Interp* create_root() {
    Tcl_Interp* ip = Tcl_CreateInterp();
    // Tk names the application, and its window class, after argv0: the class becomes
    // "Solmara-updater", which the desktop entry's StartupWMClass matches (instead of "Tk").
    Tcl_SetVar2(ip, "argv0", nullptr, "solmara-updater", TCL_GLOBAL_ONLY);
    if (Tcl_Init(ip) != TCL_OK || Tk_Init(ip) != TCL_OK) {
        // The message is copied first because the result string belongs to the interpreter and
        // dies with it.
        std::string msg = Tcl_GetStringResult(ip);
        Tcl_DeleteInterp(ip);
        throw TclError(msg);
    }
    Interp(ip).call({"wm", "withdraw", "."});
    return ip;
}

// ---- Word ----------------------------------------------------------------------------------

Word::Word(std::string_view text) {
    const std::string s = sanitize_utf8(text);
    obj_ = Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
    // A new Tcl object starts with a count of zero; this reference is the one the destructor gives
    // back.
    Tcl_IncrRefCount(obj_);
}
Word::Word(int value) : obj_(Tcl_NewIntObj(value)) {
    Tcl_IncrRefCount(obj_);
}
Word::Word(double value) : obj_(Tcl_NewDoubleObj(value)) {
    Tcl_IncrRefCount(obj_);
}
Word::Word(const Word& o) : obj_(o.obj_) {
    Tcl_IncrRefCount(obj_);
}
Word::~Word() {
    Tcl_DecrRefCount(obj_);
}

Word::Word(Adopt, Tcl_Obj* o) : obj_(o) {
    Tcl_IncrRefCount(obj_);
}

Word list(std::initializer_list<Word> items) {
    Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
    // The list takes its own reference to each element, so the elements outlive the temporary
    // words in `items`.
    for (const auto& w : items) Tcl_ListObjAppendElement(nullptr, l, w.obj());
    return Word(Word::Adopt{}, l);
}

// ---- Interp --------------------------------------------------------------------------------

std::string Interp::call(const std::vector<Word>& words) const {
    // These are borrowed pointers: `words` holds the references and must stay alive until the
    // evaluation returns.
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const auto& w : words) objv.push_back(w.obj());
    const int rc = Tcl_EvalObjv(ip_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    // Copied before the reset, which would otherwise clear the text; the reset keeps this result
    // from lingering in the interpreter.
    std::string result = Tcl_GetStringResult(ip_);
    Tcl_ResetResult(ip_);
    if (rc != TCL_OK) throw TclError(result);
    return result;
}

std::string Interp::call(std::initializer_list<Word> words) const {
    return call(std::vector<Word>(words));
}

// The caller builds the words before entering, so an exception from a Word constructor is not
// caught here.
bool Interp::try_call(std::initializer_list<Word> words) const noexcept {
    try {
        call(words);
        return true;
    } catch (...) {
        return false;
    }
}

void Interp::set_var(std::string_view name, std::string_view value) const {
    Word n(name), v(value);
    if (!Tcl_ObjSetVar2(ip_, n.obj(), nullptr, v.obj(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError(Tcl_GetStringResult(ip_));
}

void Interp::set_var(std::string_view name, double value) const {
    Word n(name), v(value);
    if (!Tcl_ObjSetVar2(ip_, n.obj(), nullptr, v.obj(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError(Tcl_GetStringResult(ip_));
}

std::string Interp::get_var(std::string_view name) const {
    Word n(name);
    Tcl_Obj* v = Tcl_ObjGetVar2(ip_, n.obj(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) throw TclError(Tcl_GetStringResult(ip_));
    return Tcl_GetString(v);
}

namespace {
struct CommandData {
    std::function<void()> fn;
    std::function<void(std::exception_ptr)> on_error;
};

int run_command(ClientData cd, Tcl_Interp*, int, Tcl_Obj* const*) {
    auto* d = static_cast<CommandData*>(cd);
    try {
        d->fn();
    } catch (...) {
        try {
            if (d->on_error) d->on_error(std::current_exception());
        } catch (...) {
        }
    }
    // TCL_OK even after an exception: the Tcl code that invoked the command sees no error, and
    // `on_error` is the sole report.
    return TCL_OK;
}

void delete_command(ClientData cd) {
    delete static_cast<CommandData*>(cd);
}
}  // namespace

void Interp::command(const std::string& name, std::function<void()> fn,
                     std::function<void(std::exception_ptr)> on_error) const {
    auto* d = new CommandData{std::move(fn), std::move(on_error)};
    // Tcl owns `d` from here and frees it through `delete_command` when the command is deleted or
    // replaced, or the interpreter goes away.
    Tcl_CreateObjCommand(ip_, name.c_str(), run_command, d, delete_command);
}

bool Interp::root_exists() const {
    // The order matters: a null or deleted interpreter ends the test before Tk is asked for its
    // main window.
    return ip_ && !Tcl_InterpDeleted(ip_) && Tk_MainWindow(ip_);
}

// ---- timers --------------------------------------------------------------------------------

namespace {
void run_timer(ClientData cd) {
    // Takes ownership before the call, so the closure is freed whether it returns or throws.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(cd));
    try {
        (*fn)();
    } catch (const std::exception& e) {
        std::cerr << "timer: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "timer: unknown error\n";
    }
}
}  // namespace

Tcl_TimerToken after(int ms, std::function<void()> fn) {
    return Tcl_CreateTimerHandler(ms, run_timer, new std::function<void()>(std::move(fn)));
}

}  // namespace slm::app::tk
