/*
 * Wraps an sd-bus message, owning one reference to it, and reads its contents through the cursor
 * that sd-bus keeps inside the message. Each successful read moves the cursor on, so reads must
 * follow the order of the message's signature. A failed read gives an empty optional or false, and
 * so does reading a Message that holds nothing. The variant readers and ReadDict enter a
 * container, read inside it and leave it again.
 */
#include "shared/dbus/message.h"

#include <utility>

namespace dbus {

Message::Message(Message&& o) noexcept : api_(o.api_), m_(std::exchange(o.m_, nullptr)) {}

// Swaps, so the message held before is released when o is destroyed, and assigning to itself
// changes nothing.
Message& Message::operator=(Message&& o) noexcept {
  std::swap(api_, o.api_);
  std::swap(m_, o.m_);
  return *this;
}

Message::~Message() {
  if (m_ != nullptr) api_->message_unref(m_);
}

base::Error Message::appendError(std::string_view member, int r) const {
  return base::Error::Make("cannot build " + std::string(member) + ": " + ErrnoText(r));
}

base::Error Message::SetAutoStart(bool allowed) {
  const int r = api_->set_auto_start(m_, allowed ? 1 : 0);
  return r < 0 ? base::Error::Make("cannot set the auto-start flag: " + ErrnoText(r)) : base::Error();
}

namespace {
std::string orEmpty(const char* s) { return s != nullptr ? s : ""; }
}  // namespace

std::string Message::Sender() const { return m_ == nullptr ? "" : orEmpty(api_->get_sender(m_)); }
std::string Message::Path() const { return m_ == nullptr ? "" : orEmpty(api_->get_path(m_)); }
std::string Message::Interface() const { return m_ == nullptr ? "" : orEmpty(api_->get_interface(m_)); }
std::string Message::Member() const { return m_ == nullptr ? "" : orEmpty(api_->get_member(m_)); }

std::string Message::ErrorText() const {
  const sd_bus_error* e = m_ == nullptr ? nullptr : api_->get_error(m_);
  if (e == nullptr) return {};
  std::string text = e->name != nullptr ? e->name : "error";
  if (e->message != nullptr && *e->message != '\0') text += std::string(": ") + e->message;
  return text;
}

std::string Message::ErrorName() const {
  const sd_bus_error* e = m_ == nullptr ? nullptr : api_->get_error(m_);
  return e == nullptr ? "" : orEmpty(e->name);
}

// sd-bus returns 0 at the end of the message or container. That counts as a failure here, just
// like a negative code for a type that does not match.
bool Message::ReadBasic(char type, void* out) { return m_ != nullptr && api_->read_basic(m_, type, out) > 0; }

std::optional<std::string> Message::ReadString(char type) {
  const char* s = nullptr;
  if (!ReadBasic(type, &s) || s == nullptr) return std::nullopt;
  // Copies the text, because s points into the message and dies with it.
  return std::string(s);
}

std::optional<std::uint32_t> Message::ReadUint32() {
  std::uint32_t v = 0;
  if (!ReadBasic('u', &v)) return std::nullopt;
  return v;
}

std::optional<std::int32_t> Message::ReadInt32() {
  std::int32_t v = 0;
  if (!ReadBasic('i', &v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Message::ReadUint64() {
  std::uint64_t v = 0;
  if (!ReadBasic('t', &v)) return std::nullopt;
  return v;
}

std::optional<bool> Message::ReadBool() {
  int v = 0;  // sd-bus reads a D-Bus boolean into an int
  if (!ReadBasic('b', &v)) return std::nullopt;
  return v != 0;
}

namespace {
// Runs read inside the variant of the given one-letter signature.
template <class Read>
auto inVariant(Message& m, char type, Read read) -> decltype(read()) {
  const char contents[2] = {type, '\0'};
  if (!m.EnterContainer('v', contents)) return std::nullopt;
  auto value = read();
  // sd-bus refuses to leave a container that still has unread content, so a value counts only once
  // the variant was read to its end.
  if (!m.ExitContainer()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> Message::ReadStringVariant(char type) {
  return inVariant(*this, type, [&] { return ReadString(type); });
}

std::optional<std::uint32_t> Message::ReadUint32Variant() {
  return inVariant(*this, 'u', [&] { return ReadUint32(); });
}

std::optional<bool> Message::ReadBoolVariant() {
  return inVariant(*this, 'b', [&] { return ReadBool(); });
}

// Hands each key of an a{sv} array to entry along with the signature of its value. entry must
// either read the whole variant or return skip; a half-read one makes ExitContainer fail. After
// false the cursor may still be inside the array, so the message should not be read further.
bool Message::ReadDict(const DictEntry& entry) {
  if (!EnterContainer('a', "{sv}")) return false;
  for (;;) {
    // Calls sd-bus directly because EnterContainer turns both 0 and errors into false. Here 0 is
    // the normal end: two entries give 1, 1, then 0.
    const int r = m_ == nullptr ? -1 : api_->enter_container(m_, 'e', "sv");
    if (r < 0) return false;
    if (r == 0) break;
    std::optional<std::string> key = ReadString('s');
    if (!key) return false;
    char type = 0;
    const char* contents = nullptr;
    if (api_->peek_type(m_, &type, &contents) <= 0 || contents == nullptr) return false;
    const EntryRead step = entry(*key, contents);
    if (step == EntryRead::bad || (step == EntryRead::skip && !Skip("v"))) return false;
    if (!ExitContainer()) return false;
  }
  return ExitContainer();
}

bool Message::EnterContainer(char type, const char* contents) {
  return m_ != nullptr && api_->enter_container(m_, type, contents) > 0;
}

bool Message::ExitContainer() { return m_ != nullptr && api_->exit_container(m_) >= 0; }

bool Message::Skip(const char* types) { return m_ != nullptr && api_->skip(m_, types) >= 0; }

}  // namespace dbus
