#include "app/store/qt/qt_executor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <cstdint>
#include <map>
#include <mutex>

namespace velthor::app::store::qt {

// The work queued and not run yet, by number; an event names the number, so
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

namespace {

const QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One queued piece of work; made on the queuing thread, delivered and deleted by
// Qt on the receiver's thread.
class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::uint64_t id) : QEvent(kWorkEvent), id(id) {}
    std::uint64_t id;
};

}  // namespace

class QtExecutionContext::Receiver final : public QObject {
public:
    explicit Receiver(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}

protected:
    void customEvent(QEvent* event) override {
        if (event->type() == kWorkEvent) {
            pending_->runOne(static_cast<WorkEvent*>(event)->id);
        }
    }

private:
    std::shared_ptr<Pending> pending_;
};

QtExecutionContext::QtExecutionContext(QObject* target)
    : pending_(std::make_shared<Pending>()), receiver_(std::make_unique<Receiver>(pending_)) {
    receiver_->moveToThread(target->thread());
}

QtExecutionContext::~QtExecutionContext() {
    // As an io_context does: the services stop, the queued work is destroyed
    // (it may refer to the services, a strand's state for example), then the
    // services go.
    shutdown();
    receiver_.reset();  // its undelivered events go with it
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
    QCoreApplication::postEvent(receiver_.get(), new WorkEvent(id));
}

}  // namespace velthor::app::store::qt
