// qarden: the batch service's process entry. It takes no options; run from a shell it has no
// service control manager and ends at once with exit status 0.
#include "host/service_entry.h"

int main(int, char**, char**) { return ServiceProcessMain(); }
