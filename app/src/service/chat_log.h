// ChatLog: the chat lines and file transfers of one session in order of
// arrival. It belongs to the session, so a chat panel that is rebuilt, moved
// or shown again later finds every line; a transfer's later snapshots replace
// its entry in place.
//
// THREADING: event loop only; values arrive from the session's broadcasts.
#pragma once

#include "base/broadcast.h"
#include "service/value_types.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <variant>

namespace zelk::app {

using ChatEntry = std::variant<ChatMessage, FileTransfer>;

class ChatLog : public QObject {
  Q_OBJECT
 public:
  ChatLog(Broadcast<ChatMessage>& chat, Broadcast<FileTransfer>& transfers);
  ~ChatLog() override;

  const QList<ChatEntry>& entries() const { return entries_; }
  void add(ChatEntry entry);

 signals:
  void appended(int index);
  void replaced(int index);

 private:
  QList<ChatEntry> entries_;
  QHash<QString, int> transferAt_;
  Subscription chat_;
  Subscription transfers_;
};

}  // namespace zelk::app
