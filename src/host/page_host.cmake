# Writes the page's index.html with the build's default gateway host in its qv-default-host tag, which the page's
# scripts read their built-in host from. Run at build time: cmake -DIN=... -DOUT=... -DHOST=... -P page_host.cmake
file(READ ${IN} page)
set(tag_re "<meta name=\"qv-default-host\" content=\"[^\"]*\">")
string(REGEX MATCHALL "${tag_re}" tags "${page}")
list(LENGTH tags n)
if(NOT n EQUAL 1)
    message(FATAL_ERROR "${IN}: the page holds ${n} qv-default-host tags, not one")
endif()
# The host as the text of an attribute.
string(REPLACE "&" "&amp;" value "${HOST}")
string(REPLACE "\"" "&quot;" value "${value}")
string(REPLACE "<" "&lt;" value "${value}")
string(REPLACE ">" "&gt;" value "${value}")
string(REGEX REPLACE "${tag_re}" "<meta name=\"qv-default-host\" content=\"${value}\">" page "${page}")
# Rewrite only on change so that the bundle is not recompiled for nothing.
if(EXISTS ${OUT})
    file(READ ${OUT} old)
    if(old STREQUAL page)
        return()
    endif()
endif()
file(WRITE ${OUT} "${page}")
