# SPDX-License-Identifier: MIT
# The simulated device for a PC (package tev2ui-sim): the service on a
# simulated panel, the panel's view and page, the fleet's page, and a
# unit that runs it beside the machine's redis-server.  Only with --component sim
#
#   cmake --install <build> --prefix /usr --component sim
#
# so that an install of the device's files stays what it was.  The page's
# server is not built for the device.
install(CODE "
  set(TEV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TEV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/tev2ui-sim.service.in\" \"${TEV_INSTALL_TIME_DIR}/tev2ui-sim.service\" @ONLY)
" COMPONENT sim EXCLUDE_FROM_ALL)
install(FILES ${TEV_INSTALL_TIME_DIR}/tev2ui-sim.service DESTINATION lib/systemd/system
  COMPONENT sim EXCLUDE_FROM_ALL)
install(TARGETS Tev2UI-sim panel_view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT sim EXCLUDE_FROM_ALL)
set(_tev_sim_man_pages ${PROJECT_SOURCE_DIR}/docs/man/Tev2UI-sim.1 ${PROJECT_SOURCE_DIR}/docs/man/panel_view.1)
if(TARGET panel_web)
  install(TARGETS panel_web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  list(APPEND _tev_sim_man_pages ${PROJECT_SOURCE_DIR}/docs/man/panel_web.1)
endif()
# The fleet's page, for the support PC beside the panel's.
if(TARGET fleet_web)
  install(TARGETS fleet_web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  list(APPEND _tev_sim_man_pages ${PROJECT_SOURCE_DIR}/docs/man/fleet_web.1)
endif()
install(FILES ${_tev_sim_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim EXCLUDE_FROM_ALL)
