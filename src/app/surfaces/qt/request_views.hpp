#pragma once
// The brief forms of a request and what a request reaches:
// - GrantRowWidget: status, the description (at most three lines), the model ·
//   path line (the path elided in the middle) and a chevron; one accessible
//   element with the row's hint.
// - RequestHeadingWidget: status, then the SSH summary parts or the whole
//   description.
// - The "Request" section's scope rows (Key / App / Session, the Identifiers
//   disclosure, the requesting device) and the access list with each entry's
//   item, original reference, identifiers, and the "View in 1Password" link or
//   the "Copy from 1Password" button ("access.copy"), which sends
//   copyReferenceTapped.

#include <QWidget>

#include "app/surfaces/qt/shared_views.hpp"

class QLabel;

namespace velthor::app::surfaces::qt {

class GrantRowWidget final : public QWidget {
public:
    explicit GrantRowWidget(const GrantRowModel& model, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* path_;
    QString fullPath_;
};

QWidget* makeRequestHeading(const RequestHeadingModel& model, QWidget* parent = nullptr);
QWidget* makeGrantScope(const GrantScopeModel& model, QWidget* parent = nullptr);
QWidget* makeAccessScope(const AccessScopeModel& model, const approver::ApproverGrantDetail& grant,
                         ApproverIntents& intents, QWidget* parent = nullptr);

}  // namespace velthor::app::surfaces::qt
