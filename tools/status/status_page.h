// The status page a person opens in a browser: plain HTML, CSS and a little JavaScript,
// kept in status_page.html and built into the command.
#ifndef VDZ_TOOLS_STATUS_STATUS_PAGE_H
#define VDZ_TOOLS_STATUS_STATUS_PAGE_H

const char* status_page_html();

#endif
