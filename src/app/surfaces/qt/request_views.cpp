/*
 * Turns request models into Qt widgets: the list row, the heading, the scope section and the
 * access list. The builder functions stack labels, value rows and disclosures from the shared
 * helpers in a column and return its widget, which the given parent owns. They offer no way to
 * update the result, so a changed model needs a newly built widget. The row keeps one piece of
 * state, the full path, which it shortens again on each resize. A click on a copy button goes to
 * the intents object, while Qt itself opens a link.
 */
#include "app/surfaces/qt/request_views.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velthor::app::surfaces::qt {


GrantRowWidget::GrantRowWidget(const GrantRowModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("grant.row"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(makeStatusLabel(model.status, this));
    auto* description = plainLabel(model.description, "grant.row.description", this);
    // Caps the wrapped text at three lines: with a line spacing of 17 pixels the label stops at
    // 51, and text beyond that is cut off.
    description->setMaximumHeight(description->fontMetrics().lineSpacing() * 3);
    texts->addWidget(description);
    auto* line = new QHBoxLayout;
    line->setSpacing(4);
    auto* modelLabel = plainLabel(model.model, "grant.row.model", this, true);
    modelLabel->setWordWrap(false);
    line->addWidget(modelLabel);
    line->addWidget(plainLabel("\u00B7", "grant.row.dot", this, true));
    // The label's own text is replaced by a shortened one on resize, so the whole path has to be
    // kept apart from it.
    fullPath_ = qText(model.path);
    path_ = plainLabel(model.path, "grant.row.path", this, true);
    path_->setWordWrap(false);
    path_->setMinimumWidth(0);
    // With the Ignored policy the text's width no longer counts in the layout. A long path
    // therefore cannot widen the row; the label takes what the stretch of 1 leaves over.
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(path_, 1);
    texts->addLayout(line);
    row->addLayout(texts, 1);
    auto* chevron = plainLabel("\u203A", "grant.row.chevron", this, true);
    chevron->setAccessibleName(QString());
    row->addWidget(chevron);
    setAccessibleName(qText(model.status.title + ", " + model.description));
    setAccessibleDescription(qText(model.accessibilityHint));
}

// Shortens from the full path, never from the text now shown, so a row that grows wider gets the
// hidden middle back.
void GrantRowWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    path_->setText(path_->fontMetrics().elidedText(fullPath_, Qt::ElideMiddle, path_->width()));
}

QWidget* makeRequestHeading(const RequestHeadingModel& model, QWidget* parent) {
    auto [view, layout] = makeColumn("request.heading", parent, 8);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(makeStatusLabel(model.status, view));
    if (model.ssh) {
        const auto& ssh = *model.ssh;
        auto [summary, lines] = makeColumn("request.heading.ssh", view, 10);
        std::string first = ssh.keyName + (ssh.command.empty() ? "" : " \u00B7 " + ssh.command);
        lines->addWidget(plainLabel(first, "ssh.key", summary));
        // These four are optional and an absent one leaves no line. The reason and the model name
        // below are plain strings, where empty means absent.
        for (const auto& [label, value] : {std::pair{"Requester: ", ssh.app}, {"Session: ", ssh.session},
                                           {"Project: ", ssh.project}, {"Reported target: ", ssh.target}}) {
            if (value) {
                lines->addWidget(plainLabel(label + *value, "ssh.line", summary));
            }
        }
        if (!ssh.reason.empty()) {
            lines->addWidget(plainLabel(ssh.reason, "ssh.reason", summary));
        }
        if (!ssh.model.empty()) {
            lines->addWidget(plainLabel("Model: " + ssh.model, "ssh.line", summary));
        }
        layout->addWidget(summary);
    } else {
        auto* description = plainLabel(model.description, "request.heading.description", view);
        description->setAccessibleDescription(QStringLiteral("header"));
        layout->addWidget(description);
    }
    return view;
}

QWidget* makeGrantScope(const GrantScopeModel& model, QWidget* parent) {
    auto [view, layout] = makeColumn("grant.scope", parent);
    for (const auto& row : model.rows) {
        layout->addWidget(makeRequestValue(row, view));
    }
    if (model.identifiers) {
        // Built without a parent because makeDisclosure puts the body under its own view, which
        // then owns it; the same holds for the requester label below.
        auto* body = new QWidget;
        auto* bodyLayout = new QVBoxLayout(body);
        for (const auto& row : *model.identifiers) {
            bodyLayout->addWidget(makeRequestValue(row, body));
        }
        layout->addWidget(makeDisclosure("Identifiers", body, view));
    }
    auto* requester = plainLabel(model.requester, "grant.scope.requester", nullptr);
    requester->setFont(monospaceFont());
    requester->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(makeDisclosure(model.deviceTitle, requester, view));
    return view;
}

// The access and the grant are copied into each click handler, so the models may go once this
// returns. The intents object is held by reference and must outlive the returned widget.
QWidget* makeAccessScope(const AccessScopeModel& model, const approver::ApproverGrantDetail& grant,
                         ApproverIntents& intents, QWidget* parent) {
    auto [view, layout] = makeColumn("access.scope", parent);
    for (const auto& entry : model.entries) {
        auto [box, entryLayout] = makeColumn("access.entry", view, 8);
        entryLayout->setContentsMargins(0, 2, 0, 2);
        auto* label = plainLabel(entry.label, "access.entry.title", box);
        setSymbol(label, entry.symbol);
        entryLayout->addWidget(label);
        entryLayout->addWidget(plainLabel(entry.subtitle, "access.entry.subtitle", box, true));
        auto* reference = plainLabel(entry.reference, "access.entry.reference", nullptr);
        reference->setFont(monospaceFont());
        reference->setTextInteractionFlags(Qt::TextSelectableByMouse);
        entryLayout->addWidget(makeDisclosure("Original references", reference, box));
        if (entry.identifiers) {
            auto* body = new QWidget;
            auto* bodyLayout = new QVBoxLayout(body);
            bodyLayout->addWidget(makeRequestValue({"Vault", entry.identifiers->first, true}, body));
            bodyLayout->addWidget(makeRequestValue({"Item", entry.identifiers->second, true}, body));
            entryLayout->addWidget(makeDisclosure("Identifiers", body, box));
        }
        if (entry.link) {
            auto* link = new QLabel(box);
            link->setObjectName(QStringLiteral("access.link"));
            link->setTextFormat(Qt::RichText);
            // The link is put into an HTML attribute, so it is escaped first: an ampersand becomes
            // "&amp;" and a quote in it cannot end the href early.
            link->setText(QStringLiteral("<a href=\"%1\">View in 1Password</a>").arg(qText(*entry.link).toHtmlEscaped()));
            link->setOpenExternalLinks(true);
            setSymbol(link, "arrow.up.forward.app");
            entryLayout->addWidget(link, 0, Qt::AlignLeft);
        } else {
            auto* copy = new QPushButton(QStringLiteral("Copy from 1Password"), box);
            copy->setObjectName(QStringLiteral("access.copy"));
            setSymbol(copy, "doc.on.doc");
            copy->setFlat(true);
            // The box is the connection's context object, so the handler is dropped together with
            // the entry it belongs to.
            QObject::connect(copy, &QPushButton::clicked, box, [&intents, access = entry.access, grant] {
                intents.copyReferenceTapped(access, grant);
            });
            entryLayout->addWidget(copy, 0, Qt::AlignLeft);
        }
        layout->addWidget(box);
    }
    layout->addWidget(plainLabel(std::string(kAccessFootnote), "access.footnote", view, true));
    if (model.copyMessage) {
        layout->addWidget(plainLabel(*model.copyMessage, "access.copy-message", view, true));
    }
    return view;
}

}  // namespace velthor::app::surfaces::qt
