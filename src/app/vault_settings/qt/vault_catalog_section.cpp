#include "app/vault_settings/qt/vault_catalog_section.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "app/desktop/symbols.hpp"

namespace velthor::app::vault_settings::qt {

namespace {

QString sectionText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

std::int64_t wallClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The secondary text style: the palette's placeholder colour.
void secondary(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

QWidget* vaultRow(const vault_settings::VaultCatalogRowModel& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("vaultCatalog.row"));
    widget->setProperty("vaultID", sectionText(row.id));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* name = new QLabel(sectionText(row.name), widget);
    name->setObjectName(QStringLiteral("vaultCatalog.row.name"));
    layout->addWidget(name, 1);
    auto* value = new QVBoxLayout();
    auto* items = new QLabel(sectionText(row.itemCount), widget);
    items->setObjectName(QStringLiteral("vaultCatalog.row.items"));
    items->setAlignment(Qt::AlignRight);
    value->addWidget(items);
    if (row.lastSynced) {
        auto* synced = new QLabel(sectionText(*row.lastSynced), widget);
        synced->setObjectName(QStringLiteral("vaultCatalog.row.lastSynced"));
        synced->setAlignment(Qt::AlignRight);
        QFont caption = synced->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        synced->setFont(caption);
        secondary(synced);
        value->addWidget(synced);
    }
    layout->addLayout(value);
    return widget;
}

}  // namespace

VaultCatalogSection::VaultCatalogSection(VaultSettingsStore store, QWidget* parent)
    : QGroupBox(sectionText(vault_settings::VaultCatalogSectionModel::header), parent),
      store_(std::move(store)),
      now_(&wallClockSeconds) {
    setObjectName(QStringLiteral("vaultCatalog"));
    auto* layout = new QVBoxLayout(this);

    sync_ = new QPushButton(this);
    sync_->setObjectName(QStringLiteral("vaultCatalog.sync"));
    sync_->setIcon(desktop::symbolIcon(vault_settings::VaultCatalogSectionModel::syncSymbol));
    sync_->setAutoDefault(false);
    auto* syncRow = new QHBoxLayout();
    syncRow->addWidget(sync_);
    syncRow->addStretch();
    layout->addLayout(syncRow);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("vaultCatalog.error"));
    error_->setWordWrap(true);
    secondary(error_);
    layout->addWidget(error_);

    empty_ = new QLabel(this);
    empty_->setObjectName(QStringLiteral("vaultCatalog.empty"));
    secondary(empty_);
    layout->addWidget(empty_);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("vaultCatalog.progress"));
    progress_->setRange(0, 0);  // indeterminate
    progress_->setTextVisible(false);
    layout->addWidget(progress_);

    rows_ = new QWidget(this);
    rows_->setObjectName(QStringLiteral("vaultCatalog.rows"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rows_);
    layout->addStretch();

    QObject::connect(sync_, &QPushButton::clicked, this,
                     [this] { store_.send(vault_settings::VaultSettingsFeature::Actions::SyncTapped{}); });

    // The rows' relative dates stay current while the section is shown.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    QObject::connect(tick_, &QTimer::timeout, this, [this] { render(store_.state()); });

    render(store_.state());
    watch_ = store_.observe([](const vault_settings::VaultSettingsFeature::State& state) { return state; },
                            [this](const vault_settings::VaultSettingsFeature::State& state) { render(state); });
}

VaultCatalogSection::~VaultCatalogSection() { load_.cancel(); }

void VaultCatalogSection::setNow(std::function<std::int64_t()> now) {
    now_ = std::move(now);
    shownRows_.clear();
    render(store_.state());
}

void VaultCatalogSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    render(store_.state());
    tick_->start();
    load_.cancel();
    load_ = store_.send(vault_settings::VaultSettingsFeature::Actions::LoadCatalog{});
}

void VaultCatalogSection::hideEvent(QHideEvent* event) {
    tick_->stop();
    load_.cancel();
    load_ = store::StoreTask();
    QGroupBox::hideEvent(event);
}

void VaultCatalogSection::render(const vault_settings::VaultSettingsFeature::State& state) {
    const vault_settings::VaultCatalogSectionModel model =
        vault_settings::vaultCatalogSectionModel(state, now_(), locale().name().toStdString());
    sync_->setText(sectionText(model.syncTitle));
    sync_->setEnabled(model.syncEnabled);
    error_->setVisible(model.error.has_value());
    error_->setText(model.error ? sectionText(*model.error) : QString());
    empty_->setVisible(model.emptyText.has_value());
    empty_->setText(model.emptyText ? sectionText(*model.emptyText) : QString());
    progress_->setVisible(model.list == vault_settings::VaultCatalogSectionModel::List::progress);
    rows_->setVisible(model.list == vault_settings::VaultCatalogSectionModel::List::vaults && !model.rows.empty());
    renderRows(model);
}

void VaultCatalogSection::renderRows(const vault_settings::VaultCatalogSectionModel& model) {
    if (model.rows == shownRows_ && rowsLayout_->count() == static_cast<int>(shownRows_.size())) {
        return;
    }
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        delete item->widget();  // rows hold no control: none can be in an event
        delete item;
    }
    for (const auto& row : model.rows) {
        rowsLayout_->addWidget(vaultRow(row, rows_));
    }
    shownRows_ = model.rows;
}

}  // namespace velthor::app::vault_settings::qt
