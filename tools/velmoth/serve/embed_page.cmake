# Writes OUTPUT, a C++ file holding the page's files (PAGE_DIR) as bytes,
# for serve's page_assets.h. Run by the build whenever one of them changes.
set(assets "index.html|/|text/html"
           "app.js|/app.js|text/javascript"
           "style.css|/style.css|text/css")
set(arrays "")
set(table "")
set(i 0)
foreach(asset IN LISTS assets)
    string(REPLACE "|" ";" parts "${asset}")
    list(GET parts 0 file)
    list(GET parts 1 path)
    list(GET parts 2 type)
    file(READ "${PAGE_DIR}/${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char kAsset${i}[] = {${bytes}0};\n")
    string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kAsset${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Made by embed_page.cmake from serve/page/: edit those files instead.\n"
     "#include \"serve/page_assets.h\"\n\nnamespace velmoth_tool {\n\nnamespace {\n${arrays}}  // namespace\n\n"
     "const PageAsset kPageAssets[] = {\n${table}};\nconst size_t kPageAssetCount = ${i};\n\n}  // namespace velmoth_tool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
