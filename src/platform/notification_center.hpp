#pragma once
// The process's notification centre, in the app and in the core: names
// posted with an optional object (a request id) and observers of a name.
// Nothing leaves the process.
//
// - post(name, object) calls every observer of `name` registered at that moment,
//   in registration order, on the posting thread.
// - An observation ends when its token is destroyed; an observer may end its own
//   or another observation while being called (it is then not called again).
// - Made with std::make_shared (tokens refer to it weakly).
// - Thread safe; observers are called without the centre's lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velthor::platform {

class AppNotificationCenter : public std::enable_shared_from_this<AppNotificationCenter> {
public:
    using Observer = std::function<void(const std::optional<base::Bytes>& object)>;

    class Token {
    public:
        Token() = default;
        Token(std::weak_ptr<AppNotificationCenter> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { reset(); }
        void reset();

    private:
        std::weak_ptr<AppNotificationCenter> center_;
        std::uint64_t id_ = 0;
    };

    AppNotificationCenter();

    // The process's centre.
    static const std::shared_ptr<AppNotificationCenter>& defaultCenter();

    void post(std::string_view name, const std::optional<base::Bytes>& object = std::nullopt);
    [[nodiscard]] Token observe(std::string name, Observer observer);

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
    friend class Token;
    void remove(std::uint64_t id);
};

}  // namespace velthor::platform
