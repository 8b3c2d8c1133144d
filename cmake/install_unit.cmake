# Install-time step: writes the systemd unit QARDEN_UNIT_SOURCE to
# PREFIX/lib/systemd/system/qarden.service with its programs in PREFIX/bin (the checked-in unit
# names the default prefix /usr/local).
file(READ "${QARDEN_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" unit "${unit}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/qarden.service")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${unit}")
