// PairedDevicesList: the devices paired with this PC, each with "Remove"
// (after a confirmation), or one line saying there are none.
//
// THREADING: GUI thread.
#pragma once

#include "service/value_types.h"

#include <QFuture>
#include <QList>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace zelk::app {

class PairedDevicesList : public QWidget {
  Q_OBJECT
 public:
  using Remove = std::function<QFuture<void>(const PairedDeviceInfo&)>;

  PairedDevicesList(Remove remove, QWidget* parent = nullptr);
  void setDevices(const QList<PairedDeviceInfo>& devices);
  // The entries' texts, one per line of an entry.
  QStringList entryTexts() const;

 private:
  void confirmRemove(const PairedDeviceInfo& device);

  Remove remove_;
  QVBoxLayout* layout_;
};

}  // namespace zelk::app
