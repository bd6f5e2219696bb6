// Notification messages built from ".eml" templates and written into the
// mail server's spool as new pairs.
#pragma once

#include <string>
#include <string_view>

#include "service/log.h"

struct MessageContext;

// Builds a message from the template and writes it into the spool, unless a
// send condition of the template stops it. `index` numbers the
// notifications of one message (X0..., X1...); `log` takes this step's own
// lines (condition lines always go to the virus log).
void SendTemplateMessage(MessageContext& ctx, std::string_view templatePath, int index, LogId log);
// Writes the envelope and data files of a new message in the work folder and
// moves them into the spool, the data file first.
void WriteSpoolMessage(MessageContext& ctx, std::string_view recipient, std::string_view sender,
                       std::string_view subject, std::string_view bodyPath);
// "Message-Id: <...@localhost>" and "Date: ..." lines, without line end.
std::string BuildMessageIdHeader();
std::string BuildDateHeader();
// Sends every virus template of the product folder.
void SendVirusNotifications(MessageContext& ctx);
