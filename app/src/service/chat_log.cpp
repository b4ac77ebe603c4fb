/*
 * Gathers a session's chat messages and file transfers from its two broadcasts into one ordered
 * list, emitting appended or replaced for each change.
 */
#include "service/chat_log.h"

namespace zelk::app {

ChatLog::ChatLog(Broadcast<ChatMessage>& chat, Broadcast<FileTransfer>& transfers) {
  chat_ = chat.listen(this, [this](const ChatMessage& m) { add(m); });
  transfers_ = transfers.listen(this, [this](const FileTransfer& t) { add(t); });
}

ChatLog::~ChatLog() {
  chat_.cancel();
  transfers_.cancel();
}

void ChatLog::add(ChatEntry entry) {
  if (const auto* t = std::get_if<FileTransfer>(&entry)) {
    const auto it = transferAt_.constFind(t->id);
    if (it != transferAt_.constEnd()) {
      entries_[*it] = std::move(entry);
      emit replaced(*it);
      return;
    }
    // The index recorded before the append equals the new entry's position.
    transferAt_.insert(t->id, static_cast<int>(entries_.size()));
  }
  entries_.append(std::move(entry));
  emit appended(static_cast<int>(entries_.size() - 1));
}

}  // namespace zelk::app
