// The host's own texts for the framework's numbers: operation results and
// the notification numbers a driver supplies no text for.
#ifndef BIOHOST_TEXTS_H
#define BIOHOST_TEXTS_H

#include <string>

namespace biohost
{

// Text of an operation result number, or null when it is none.
const char *resultText(int result);

// Text for a notification number the driver gives no text for, or null.
const char *notificationText(int mid);

// The text with line breaks turned into spaces and other control characters
// into '?', so driver and database texts cannot steer the terminal.
std::string printable(const char *text);

} // namespace biohost

#endif
