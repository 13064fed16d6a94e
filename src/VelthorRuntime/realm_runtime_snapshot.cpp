// The "snapshot" and "snapshotPage" operations: the snapshot's JSON kept under
// a random id and handed out in pages (ipc::MacRealmSnapshotDownload).
#include "VelthorRuntime/realm_runtime.hpp"

#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"
#include "schema/presentation.hpp"

namespace velthor::runtime {

asio::awaitable<ipc::MacRealmSnapshotPage> RealmRuntime::snapshotFirstPage() {
    return onActor([this]() -> asio::awaitable<ipc::MacRealmSnapshotPage> {
        const auto version = configurationVersion_;
        const auto value = co_await snapshot();
        base::Bytes json = schema::encodeJsonData(value);
        if (stale(version) || busy()) {
            throw platform::async::TaskCancelled();
        }
        co_return snapshotDownload_.start(schema::Uuid::random(), std::move(json));
    });
}

asio::awaitable<ipc::MacRealmSnapshotPage> RealmRuntime::snapshotPage(ipc::MacRealmSnapshotPage::Cursor cursor) {
    return isolated([this, cursor] { return snapshotDownload_.page(cursor); });
}

}  // namespace velthor::runtime
