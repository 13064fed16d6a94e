#pragma once
// The core's one pending snapshot download: the JSON of a RealmSnapshot kept
// under a random identifier and served in pages of at most 524,288 bytes.
// `snapshot` replaces the download and answers its first page; `snapshotPage`
// answers the page a cursor names. Serving the last page drops the download,
// so its cursors, and those of a replaced download, are refused afterwards.
// There is one download for all callers. Not thread-safe: the realm runtime
// serves it one step at a time.

#include <cstddef>
#include <optional>

#include "protocol/realm_reply.hpp"

namespace velthor::protocol {

class MacRealmSnapshotDownload {
public:
    // Keeps `json` as the pending download under `id`, replacing any earlier
    // one, and answers the page at offset 0 (see page()).
    MacRealmSnapshotPage start(Uuid id, Bytes json);

    // The page at the cursor: the bytes from `offset` to end = offset +
    // min(L - offset, maximumPayloadBytes); when end is L the download is
    // dropped and `next` is absent, else `next` is (id, end). Throws
    // MacCoreIPCError(invalidRequest), changing nothing, when no download is
    // pending, the id differs, or offset is negative or not below L.
    MacRealmSnapshotPage page(const MacRealmSnapshotPage::Cursor& cursor);

    bool pending() const noexcept { return pending_.has_value(); }

private:
    struct Pending {
        Uuid id;
        Bytes json;
    };
    std::optional<Pending> pending_;
};

}  // namespace velthor::protocol
