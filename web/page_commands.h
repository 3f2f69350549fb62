// What the page asks of the dialog's logic, handed from the page's thread to
// the worker that runs it: a click on "Browse" (with the file chosen), a file
// dropped on the page, a click on "Update", and the answer to a box. The
// page's thread only queues and never waits: it takes the queue's lock for a
// few instructions, while the worker never holds it across anything else.
#pragma once

#include <optional>
#include <string>

enum class PageCommandKind { Browse, Drop, Update };

struct PageCommand {
  PageCommandKind kind;
  std::string path;  // Browse and Drop: the file in the page's file system
};

// On the page's thread.
void PostPageCommand(PageCommand command);
void PostBoxAnswer(int answer);

// On the worker: the next command, waiting for one.
PageCommand TakePageCommand();
// On the worker: the answer to the box on show, waiting for it.
int TakeBoxAnswer();
