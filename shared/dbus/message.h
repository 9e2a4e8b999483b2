// One reference to an sd-bus message, released with the object, and the reading and
// appending this program does on messages: basic values, variants, a{sv} dictionaries.
//
// A Message reads from its current position forward, as sd-bus does; every Read* moves it.
// The read functions answer nothing (std::nullopt or false) on a value of another type or a
// malformed message; none of them throws. Used on the event loop's thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/dbus/sdbus_api.h"

namespace dbus {

class Message {
 public:
  Message() = default;
  // Takes over the reference m holds.
  Message(const Api* api, sd_bus_message* m) : api_(api), m_(m) {}
  Message(Message&& o) noexcept;
  Message& operator=(Message&& o) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  explicit operator bool() const { return m_ != nullptr; }
  sd_bus_message* get() const { return m_; }
  const Api& api() const { return *api_; }

  // Appends values with sd-bus's type string ("s", "oa{sv}iu", "as" takes a count and then
  // the strings): the failure names member, "cannot build Notify: invalid argument".
  template <class... A>
  base::Error Append(std::string_view member, const char* types, A... values) {
    const int r = api_->append(m_, types, values...);
    return r < 0 ? appendError(member, r) : base::Error();
  }

  // Whether the bus may start the destination's service to deliver this call (its default,
  // yes). Without it a call to a name nobody owns fails at once with NameHasNoOwner, even
  // when a service file could start an owner. Before the call is sent.
  base::Error SetAutoStart(bool allowed);

  // The sender's unique name, the object path, the interface and the member; "" when the
  // message has none.
  std::string Sender() const;
  std::string Path() const;
  std::string Interface() const;
  std::string Member() const;
  // For an error reply: "org.freedesktop.DBus.Error.ServiceUnknown: The name ... was not
  // provided by any .service files" and the name alone; both "" for any other message.
  std::string ErrorText() const;
  std::string ErrorName() const;

  // Basic values: type is the D-Bus type character; strings for 's', 'o' and 'g'.
  bool ReadBasic(char type, void* out);
  std::optional<std::string> ReadString(char type = 's');
  std::optional<std::uint32_t> ReadUint32();
  std::optional<std::int32_t> ReadInt32();
  std::optional<std::uint64_t> ReadUint64();
  std::optional<bool> ReadBool();
  // A variant holding exactly the basic type given ("b", "s", "u"...), as a Properties.Get
  // reply carries it.
  std::optional<std::string> ReadStringVariant(char type = 's');
  std::optional<std::uint32_t> ReadUint32Variant();
  std::optional<bool> ReadBoolVariant();

  // Walks an a{sv} at the current position. For each entry entry(key, signature of the value)
  // is called with the message positioned at the variant; it reads the variant (with a
  // Read*Variant) and says EntryRead::read, leaves it to be skipped (skip), or found it
  // malformed (bad). False on a malformed message or a bad entry.
  enum class EntryRead { read, skip, bad };
  using DictEntry = std::function<EntryRead(std::string_view key, std::string_view signature)>;
  bool ReadDict(const DictEntry& entry);

  // The containers themselves, for what the helpers above do not cover (sd-bus's rules).
  bool EnterContainer(char type, const char* contents);
  bool ExitContainer();
  bool Skip(const char* types);

 private:
  base::Error appendError(std::string_view member, int r) const;

  const Api* api_ = nullptr;
  sd_bus_message* m_ = nullptr;
};

}  // namespace dbus
