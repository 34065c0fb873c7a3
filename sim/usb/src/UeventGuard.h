// umockdev delivers a uevent to every listening process by listing the
// sockets in the bed's directory and then connecting to and sending to each.
// A process whose listener closes between the listing and the send (libusb_exit
// in a client, a client that ends) makes that connect or send fail, and
// umockdev aborts the bed's owner on any failure but a refused connection.
// This makes those two calls of umockdev's treat a listener that has gone as
// one that got the event (it will never read it), and wait a bounded time for
// a listener whose queue is full rather than abort.
#pragma once

namespace fpsim::usb::detail
{

// Installs the guard in this process once; later calls do nothing. Throws
// std::runtime_error when umockdev's library is not loaded or its calls
// cannot be found.
void guardUeventDelivery();

} // namespace fpsim::usb::detail
