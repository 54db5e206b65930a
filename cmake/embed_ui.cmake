# Writes OUT, a C++ source that holds every file of DIR (the status page's
# HTML, JavaScript and CSS) as bytes, so the executable serves the page
# without any file installed. Run by the build whenever one of them changes.
file(GLOB files RELATIVE ${DIR} ${DIR}/*.html ${DIR}/*.js ${DIR}/*.css ${DIR}/*.svg)
list(SORT files)
set(text "// Generated from ${DIR} by cmake/embed_ui.cmake; do not edit.\n")
string(APPEND text "#include \"management/rest_ui.h\"\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "constexpr char kAsset${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "\n}  // namespace\n\nconst UiFile kUiFiles[] = {\n${table}};\n")
string(APPEND text "const size_t kUiFileCount = ${index};\n")
file(WRITE ${OUT}.tmp "${text}")
# Unchanged content keeps the old file, so nothing recompiles needlessly.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
