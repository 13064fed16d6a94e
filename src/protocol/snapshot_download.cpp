/*
 * Serves one pending JSON text page by page, each page carrying the cursor for the next, and frees
 * the text with the last page.
 */
#include "protocol/snapshot_download.hpp"

#include <algorithm>

namespace velthor::protocol {

MacRealmSnapshotPage MacRealmSnapshotDownload::start(Uuid id, Bytes json) {
    pending_ = Pending{id, std::move(json)};
    return page(MacRealmSnapshotPage::Cursor{id, 0});
}

MacRealmSnapshotPage MacRealmSnapshotDownload::page(const MacRealmSnapshotPage::Cursor& cursor) {
    // Empty JSON is refused even from start(), since offset 0 is not below size 0.
    if (!pending_ || cursor.snapshotID != pending_->id || cursor.offset < 0 ||
        static_cast<std::uint64_t>(cursor.offset) >= pending_->json.size()) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::invalidRequest);
    }
    const auto offset = static_cast<std::size_t>(cursor.offset);
    const std::size_t length = pending_->json.size();
    // Taking the minimum of the remainder keeps end within the text. With 600000 bytes and offset
    // 524288, 75712 remain, so end is 600000 and this is the last page.
    const std::size_t end = offset + std::min(length - offset, MacRealmSnapshotPage::maximumPayloadBytes);
    MacRealmSnapshotPage page;
    page.payload.assign(pending_->json.begin() + static_cast<std::ptrdiff_t>(offset),
                        pending_->json.begin() + static_cast<std::ptrdiff_t>(end));
    if (end == length) {
        pending_.reset();
    } else {
        page.next = MacRealmSnapshotPage::Cursor{cursor.snapshotID, static_cast<std::int64_t>(end)};
    }
    return page;
}

}  // namespace velthor::protocol
