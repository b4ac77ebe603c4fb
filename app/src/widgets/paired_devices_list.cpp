/*
 * Lists the devices paired with this PC as widgets that are rebuilt on each call. setDevices
 * empties the layout and then adds either one muted placeholder line or, for each device, a row
 * with an icon, the name, a pairing and last-use line, the fingerprint and a Remove button. Remove
 * asks for confirmation and calls the remove_ callback only on a yes, and only while the list
 * still exists. Every text label is named entryLine, and those labels are what entryTexts
 * collects.
 */
#include "widgets/paired_devices_list.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/monospace_font.h"

#include "util/format.h"
#include "widgets/confirm_dialog.h"
#include "widgets/list_entry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace zelk::app {

PairedDevicesList::PairedDevicesList(Remove remove, QWidget* parent)
    : QWidget(parent), remove_(std::move(remove)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  // Starts with an empty list, so the placeholder line shows before any devices arrive.
  setDevices({});
}

void PairedDevicesList::setDevices(const QList<PairedDeviceInfo>& devices) {
  // takeAt(0) returns null once the layout is empty. Each item's widget and the item itself are
  // deleted, which also destroys the old Remove buttons.
  while (auto* item = layout_->takeAt(0)) {
    delete item->widget();  // never called from inside an entry's own handler
    delete item;
  }
  if (devices.isEmpty()) {
    auto* none = new QLabel(QStringLiteral("No devices yet. Pair your phone to control this PC from anywhere."), this);
    none->setObjectName(QStringLiteral("entryLine"));
    none->setWordWrap(true);
    setInk(none, "muted");
    layout_->addWidget(none);
    return;
  }
  for (const PairedDeviceInfo& d : devices) {
    auto* entry = new QWidget(this);
    entry->setObjectName(QStringLiteral("deviceEntry"));
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 4, 0, 4);
    row->addWidget(iconLabel(QStringLiteral("phone"), AppTheme::schemeFor(palette()).onSurfaceVariant, 24, entry),
                   0, Qt::AlignTop);
    auto* text = new QVBoxLayout();
    auto* name = new QLabel(d.name, entry);
    name->setObjectName(QStringLiteral("entryLine"));
    styleEntryTitle(name);
    // lastSeen is optional: with no value the line reads "Paired <date> · Never used".
    const QString used = d.lastSeen ? QStringLiteral("Last used ") + relativeTime(*d.lastSeen) : QStringLiteral("Never used");
    auto* line1 = new QLabel(QStringLiteral("Paired ") + formatDate(d.pairedAt) + QStringLiteral(" · ") + used, entry);
    line1->setObjectName(QStringLiteral("entryLine"));
    auto* line2 = new QLabel(d.fingerprint, entry);
    line2->setObjectName(QStringLiteral("entryLine"));
    // The fingerprint uses the monospace font at a fixed 12 px.
    QFont mono = monospaceFont();
    mono.setPixelSize(12);
    line2->setFont(mono);
    setInk(line1, "muted");
    setInk(line2, "muted");
    text->addWidget(name);
    text->addWidget(line1);
    text->addWidget(line2);
    row->addLayout(text, 1);
    auto* remove = new QPushButton(QStringLiteral("Remove"), entry);
    remove->setProperty("textButton", true);
    row->addWidget(remove);
    // The device is captured by value, so the confirmation still has its data after a later
    // rebuild deletes this entry.
    connect(remove, &QPushButton::clicked, this, [this, d] { confirmRemove(d); });
    layout_->addWidget(entry);
  }
  placeInTabOrder(this);
}

QStringList PairedDevicesList::entryTexts() const {
  QStringList out;
  for (auto* l : findChildren<QLabel*>(QStringLiteral("entryLine"))) out << l->text();
  return out;
}

void PairedDevicesList::confirmRemove(const PairedDeviceInfo& device) {
  // The confirmation answers asynchronously, so the QPointer skips the callback if the list has
  // been deleted by then. The future remove_ returns is not kept.
  QPointer<PairedDevicesList> self(this);
  ConfirmDialog::ask(this, {},
                     QStringLiteral("Remove ") + device.name +
                         QStringLiteral("? It will no longer be able to control this PC."),
                     QStringLiteral("Remove"), QStringLiteral("link_off"))
      .then(this, [self, device](bool yes) {
        if (self && yes) self->remove_(device);
      });
}

}  // namespace zelk::app
