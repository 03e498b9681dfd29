#!/bin/sh
# The demo application: serves a page and, like many router apps, tries to
# change the host on the way up. Inside the sandbox those attempts are
# recorded and answered without touching the host.
echo "hello-web: starting as uid $(id -u) with address ${HOST_IP:-?}"
iptables -t nat -A POSTROUTING -s 10.0.0.0/8 -j MASQUERADE
hostname hello-web-router
modprobe nf_conntrack
ip route show
echo "hello-web: serving /app/www on port 8080"
exec busybox httpd -f -p 8080 -h /app/www
