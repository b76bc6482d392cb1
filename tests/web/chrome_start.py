"""Starts Chromium under chromedriver for the browser checks.

Selenium waits 30 s for chromedriver to listen; on a loaded machine, or at
the first start on a freshly installed one, it can take longer. A start that
timed out is stopped (its chromedriver ended) and made again, three times at
most; any other failure is raised at once.
"""
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service


def start_chrome(options):
    for attempt in range(3):
        service = Service("/usr/bin/chromedriver")
        try:
            return webdriver.Chrome(service=service, options=options)
        except WebDriverException as error:
            if "Can not connect to the Service" not in str(error) or attempt == 2:
                raise
            service.stop()
