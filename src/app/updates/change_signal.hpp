#pragma once
// A list of change callbacks held by their subscribers: subscribe() hands out a
// token, and the callback is called on every notify() while the token lives.
// Used on one thread (the GUI thread); a callback may drop tokens, its own
// included, while it runs.

#include <functional>
#include <memory>
#include <vector>

namespace velthor::app::updates {

class ChangeSignal {
public:
    using Token = std::shared_ptr<void>;

    [[nodiscard]] Token subscribe(std::function<void()> callback) {
        auto held = std::make_shared<std::function<void()>>(std::move(callback));
        callbacks_.push_back(held);
        return held;
    }

    void notify() {
        std::erase_if(callbacks_, [](const auto& weak) { return weak.expired(); });
        const auto current = callbacks_;
        for (const auto& weak : current) {
            if (auto callback = weak.lock()) (*callback)();
        }
    }

private:
    std::vector<std::weak_ptr<std::function<void()>>> callbacks_;
};

}  // namespace velthor::app::updates
