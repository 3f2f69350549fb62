#include "web/page_commands.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PageCommand> commands;
  std::optional<int> answer;
};

Inbox& TheInbox() {
  static Inbox inbox;
  return inbox;
}

}  // namespace

void PostPageCommand(PageCommand command) {
  Inbox& inbox = TheInbox();
  {
    std::lock_guard lock(inbox.mutex);
    inbox.commands.push_back(std::move(command));
  }
  inbox.changed.notify_all();
}

void PostBoxAnswer(int answer) {
  Inbox& inbox = TheInbox();
  {
    std::lock_guard lock(inbox.mutex);
    inbox.answer = answer;
  }
  inbox.changed.notify_all();
}

PageCommand TakePageCommand() {
  Inbox& inbox = TheInbox();
  std::unique_lock lock(inbox.mutex);
  inbox.changed.wait(lock, [&] { return !inbox.commands.empty(); });
  PageCommand command = std::move(inbox.commands.front());
  inbox.commands.pop_front();
  return command;
}

int TakeBoxAnswer() {
  Inbox& inbox = TheInbox();
  std::unique_lock lock(inbox.mutex);
  inbox.changed.wait(lock, [&] { return inbox.answer.has_value(); });
  const int answer = *inbox.answer;
  inbox.answer.reset();
  return answer;
}
