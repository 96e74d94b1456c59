# Runs at install time (install(SCRIPT)): the link in bin and the launcher,
# both naming the prefix given at install time, made absolute.
# Set before: CHIPNOTE_INSTALL_DIR, CHIPNOTE_BINDIR, CHIPNOTE_DATADIR,
# CHIPNOTE_DESKTOP_IN.
get_filename_component(installed "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(root "$ENV{DESTDIR}${installed}")
file(MAKE_DIRECTORY "${root}/${CHIPNOTE_BINDIR}")
file(CREATE_LINK "../${CHIPNOTE_INSTALL_DIR}/chipnote" "${root}/${CHIPNOTE_BINDIR}/chipnote"
    SYMBOLIC)

# The Exec key, as the Desktop Entry specification asks: one argument in
# double quotes, in which \ " ` and $ are escaped with a backslash; then the
# value's own escaping doubles every backslash, and % is written %%. So a
# home directory with a space, an accent or a quote still starts.
set(exec "${installed}/${CHIPNOTE_INSTALL_DIR}/chipnote")
string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(CHIPNOTE_EXEC "\"${exec}\"")
configure_file("${CHIPNOTE_DESKTOP_IN}"
    "${root}/${CHIPNOTE_DATADIR}/applications/chipnote.desktop" @ONLY)
message(STATUS "Installing: ${root}/${CHIPNOTE_BINDIR}/chipnote")
