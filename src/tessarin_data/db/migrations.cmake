# Embeds the migration scripts of db/migrations into tessarin_data at build time.
file(GLOB tessarin_migration_scripts CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/migrations/*.sql)
set(tessarin_migrations_cpp ${CMAKE_CURRENT_BINARY_DIR}/db/migrations_embedded.cpp)
add_custom_command(
  OUTPUT ${tessarin_migrations_cpp}
  COMMAND ${CMAKE_COMMAND} -DSQL_DIR=${CMAKE_CURRENT_LIST_DIR}/migrations
          -DOUTPUT=${tessarin_migrations_cpp} -P ${CMAKE_CURRENT_LIST_DIR}/EmbedMigrations.cmake
  DEPENDS ${tessarin_migration_scripts} ${CMAKE_CURRENT_LIST_DIR}/EmbedMigrations.cmake
  COMMENT "Embedding the database migrations"
  VERBATIM)
target_sources(tessarin_data PRIVATE ${tessarin_migrations_cpp})

if(TARGET tessarin_data_test)
  # The schema test compares the migrated database with this description. The absolute path is
  # given to that file alone (which then compiles outside the unity batches), so that the
  # batches do not depend on where the tree is checked out and hit the compiler cache of another
  # checkout.
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
    PROPERTIES COMPILE_DEFINITIONS
               TESSARIN_DB_SCHEMA_EXPECTED="${CMAKE_CURRENT_LIST_DIR}/schema_expected.txt")
endif()
