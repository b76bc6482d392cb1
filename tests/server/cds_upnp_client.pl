#!/usr/bin/perl
# Lists the media server's root and one container with Net::UPnP (Debian's
# libnet-upnp-perl), a control point written elsewhere: it finds the server
# by SSDP search, reads its description and browses through its own SOAP
# code. Prints "root N" and "folder ID N" and the titles it read, one per
# line, or "no server" when the search found none.
#
# usage: cds_upnp_client.pl
use strict;
use warnings;
use Net::UPnP::ControlPoint;
use Net::UPnP::AV::MediaServer;

my $cp = Net::UPnP::ControlPoint->new();
my @found = $cp->search(st => 'urn:schemas-upnp-org:device:MediaServer:1', mx => 1);
my ($device) = grep { $_->getservicebyname('urn:schemas-upnp-org:service:ContentDirectory:1') } @found;
unless ($device) {
  print "no server\n";
  exit 0;
}
my $server = Net::UPnP::AV::MediaServer->new();
$server->setdevice($device);
my @root = $server->getcontentlist(ObjectID => '0');
print "root " . scalar(@root) . "\n";
my ($folder) = grep { $_->isa('Net::UPnP::AV::Container') } @root;
exit 0 unless $folder;
my @children = $server->getcontentlist(ObjectID => $folder->getid());
print "folder " . $folder->getid() . " " . scalar(@children) . "\n";
print "title " . $_->gettitle() . "\n" for @children;
