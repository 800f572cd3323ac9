# Every dependency comes from a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread system)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(AVAHI_DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# wxWidgets: every unit compiles against the toolkit's GUI build headers; libraries
# without GUI code link only the base library, so the command tool never loads GTK.
find_program(WX_CONFIG wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base,xml OUTPUT_VARIABLE WX_BASE_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs core,base,xrc,xml,html,adv OUTPUT_VARIABLE WX_GUI_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_BASE_LIBS UNIX_COMMAND "${WX_BASE_LIBS}")
separate_arguments(WX_GUI_LIBS UNIX_COMMAND "${WX_GUI_LIBS}")

add_library(wx_base INTERFACE)
target_compile_options(wx_base INTERFACE ${WX_CXXFLAGS})
target_link_libraries(wx_base INTERFACE ${WX_BASE_LIBS})
add_library(wx_gui INTERFACE)
target_compile_options(wx_gui INTERFACE ${WX_CXXFLAGS})
target_link_libraries(wx_gui INTERFACE ${WX_GUI_LIBS})
# The toolkit's GTK underneath, for what it does not reach itself (the
# accessibility layer's names).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
