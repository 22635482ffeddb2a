// lineinput.cpp - console lines on POSIX: libedit at a terminal, plain
// lines from anything else; both read through poll() beside a pipe that
// Wake() writes, so that a stop never waits for a key.
#include "lineinput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwchar>

#ifdef VELMOR_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace ldvtool {

struct LineInput::Impl {
  std::string prompt;
  bool interactive = false;
  int wake[2] = {-1, -1};
  bool woken = false;
  std::string pending;  // plain lines: bytes read past the last line end
  bool eof = false;
#ifdef VELMOR_HAVE_LIBEDIT
  EditLine* el = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::mbstate_t state{};
#endif

  // One byte of standard input: 1, 0 at its end, -1 once woken or on an error.
  int ReadByte(unsigned char& c) {
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents) {
        woken = true;
        return -1;
      }
      const ssize_t n = read(0, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n > 0 ? 1 : (n == 0 ? 0 : -1);
    }
  }

#ifdef VELMOR_HAVE_LIBEDIT
  static char* Prompt(EditLine* e) {
    void* data = nullptr;
    el_get(e, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data)->prompt.data();
  }
  // libedit's character source: a character decoded from the bytes read.
  static int GetChar(EditLine* e, wchar_t* out) {
    void* data = nullptr;
    el_get(e, EL_CLIENTDATA, &data);
    Impl* self = static_cast<Impl*>(data);
    for (;;) {
      unsigned char c = 0;
      const int got = self->ReadByte(c);
      if (got <= 0) return got;
      const char ch = static_cast<char>(c);
      const std::size_t r = std::mbrtowc(out, &ch, 1, &self->state);
      if (r == static_cast<std::size_t>(-2)) continue;  // more bytes of one character
      if (r == static_cast<std::size_t>(-1)) {
        self->state = std::mbstate_t{};
        *out = L'?';
      }
      return 1;
    }
  }
#endif
};

LineInput::LineInput(const char* prompt) : impl_(std::make_unique<Impl>()) {
  impl_->prompt = prompt;
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) impl_->wake[0] = impl_->wake[1] = -1;
#ifdef VELMOR_HAVE_LIBEDIT
  impl_->interactive = isatty(0) && isatty(1);
  if (impl_->interactive) {
    std::setlocale(LC_CTYPE, "");
    impl_->el = el_init("ldvtool", stdin, stdout, stderr);
    impl_->history = history_init();
    history(impl_->history, &impl_->event, H_SETSIZE, 500);
    el_set(impl_->el, EL_CLIENTDATA, impl_.get());
    el_set(impl_->el, EL_PROMPT, &Impl::Prompt);
    el_set(impl_->el, EL_EDITOR, "emacs");
    el_set(impl_->el, EL_HIST, history, impl_->history);
    el_set(impl_->el, EL_GETCFN, &Impl::GetChar);
    // The terminal stays in the editor's mode between lines: keys typed
    // while an answer is shown (Ctrl-D too) wait for the next line instead of
    // being taken by the terminal's own line mode. el_end() restores it.
    el_set(impl_->el, EL_PREP_TERM, 1);
  }
#endif
}

LineInput::~LineInput() {
#ifdef VELMOR_HAVE_LIBEDIT
  if (impl_->el) el_end(impl_->el);  // gives the terminal its settings back
  if (impl_->history) history_end(impl_->history);
#endif
  for (int fd : impl_->wake)
    if (fd >= 0) close(fd);
}

bool LineInput::Interactive() const { return impl_->interactive; }
bool LineInput::CanWake() { return true; }

void LineInput::Wake() {
  if (impl_->wake[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->wake[1], &c, 1);
  }
}

bool LineInput::Next(std::string& line) {
  if (impl_->woken) return false;
#ifdef VELMOR_HAVE_LIBEDIT
  if (impl_->el) {
    int count = 0;
    const char* got = el_gets(impl_->el, &count);
    if (got == nullptr || count <= 0 || impl_->woken) return false;
    line.assign(got, static_cast<std::size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos)
      history(impl_->history, &impl_->event, H_ENTER, line.c_str());
    return true;
  }
#endif
  for (;;) {
    const std::size_t nl = impl_->pending.find('\n');
    if (nl != std::string::npos) {
      line = impl_->pending.substr(0, nl);
      impl_->pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (impl_->eof) {
      if (impl_->pending.empty()) return false;
      line.swap(impl_->pending);  // a last line without its end
      impl_->pending.clear();
      return true;
    }
    unsigned char c = 0;
    const int got = impl_->ReadByte(c);
    if (got < 0) return false;
    if (got == 0) impl_->eof = true;
    else impl_->pending += static_cast<char>(c);
  }
}

}  // namespace ldvtool
