# Tests of the launcher: the command environment, policy file, launch and
# launch log, proxy start (library tests) and whole command runs through the
# real program.
if(TARGET sandbox_lib)
  velmora_test(launcher_unit_test
    SOURCES tests/launcher_env_test.cpp tests/launcher_launch_test.cpp
            tests/launcher_policy_file_test.cpp tests/launcher_proxy_start_test.cpp
    LIBS sandbox_lib sandbox_test_support)

  velmora_test(launcher_run_test
    SOURCES tests/launcher_run_test.cpp
    LIBS sandbox_lib sandbox_test_support)
  add_dependencies(launcher_run_test velmorasandbox)
endif()
