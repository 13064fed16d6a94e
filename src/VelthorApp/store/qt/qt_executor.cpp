#include "VelthorApp/store/qt/qt_executor.hpp"

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <map>
#include <mutex>

namespace velthor::app {

// The work queued and not run yet. The queued Qt call holds it only weakly, so
// work dropped by the context's destruction is gone for good.
struct QtExecutionContext::Pending {
    struct Item {
        std::shared_ptr<void> holder;
        void (*run)(void*) = nullptr;
    };
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, Item> items;

    void runOne(std::uint64_t id) {
        Item item;
        {
            std::lock_guard lock(mutex);
            auto found = items.find(id);
            if (found == items.end()) {
                return;
            }
            item = std::move(found->second);
            items.erase(found);
        }
        item.run(item.holder.get());
    }
};

QtExecutionContext::QtExecutionContext(QObject* target)
    : target_(target), pending_(std::make_shared<Pending>()) {}

QtExecutionContext::~QtExecutionContext() {
    // As an io_context does: the services stop, the queued work is destroyed
    // (it may refer to the services, a strand's state for example), then the
    // services go.
    shutdown();
    std::map<std::uint64_t, Pending::Item> dropped;
    {
        std::lock_guard lock(pending_->mutex);
        dropped.swap(pending_->items);
    }
    dropped.clear();
    destroy();
}

QtExecutor QtExecutionContext::get_executor() noexcept {
    return QtExecutor(*this);
}

void QtExecutionContext::post(std::shared_ptr<void> holder, void (*run)(void*)) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(pending_->mutex);
        id = pending_->next++;
        pending_->items.emplace(id, Pending::Item{std::move(holder), run});
    }
    std::weak_ptr<Pending> pending = pending_;
    QMetaObject::invokeMethod(
        target_,
        [pending, id] {
            if (auto queue = pending.lock()) {
                queue->runOne(id);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace velthor::app
