%KVRSRV ;The server end of the client protocol: a listener and one serving job per client
 Q
LISTEN(port) ;Listens on the port; each connection goes to a new job, SERVE
 ;A port that cannot be opened (the device logs why) ends the run in an error. A peer
 ;that may not be served ($V("DEV",11) logs why) gets no job: the next ACCEPT drops it.
 N dev S dev="|TCP|:"_port O dev::5 E  S $EC=",UKVRLISTEN,"
 F  U dev:(/ACCEPT) I $V("DEV",11) J SERVE^%KVRSRV:(:dev) I '$ZCHILD U dev W "<NO JOB>",*0
 ;
SERVE ;One client, the principal device: the greeting, then its requests until it goes
 N $ET S $ET="H"
 O "|NULL|" U $P W "<OK>:"_$C(0)
 F  D REQ
 ;
REQ ;One request read, run and answered. Nothing is kept for the next one.
 ;While the frame is read and answered an error (the client gone, a frame out of step)
 ;ends the job; an error of the request itself is answered by ERR. Apart from "t", the
 ;request runs with the null device current: what its code writes, also after a "U $P"
 ;left by an earlier request, never reaches the protocol stream.
 N $ES,$ET N %KVRc,%KVRp,%KVRr,%KVRv,%KVRw
 S $ET="H",%KVRc=$$FIELD D PIECES(.%KVRr)
 I %KVRc="w" D PIECES(.%KVRw)
 H:$L(%KVRc)'=1!("rwkxt"'[%KVRc)
 S $ET="G:'$ES "_$S(%KVRc="t":"ERRT",1:"ERR")_"^%KVRSRV"
 S %KVRp=$$JOIN(.%KVRr) K %KVRr U:%KVRc'="t" "|NULL|"
 I %KVRc="w" S %KVRv=$$JOIN(.%KVRw) K %KVRw S @%KVRp=%KVRv G OK
 I %KVRc="k" K @%KVRp G OK
 I %KVRc="x" X %KVRp G OK
 I %KVRc="t" U $P:/DROPNUL=1 X %KVRp S $ET="H" U $P:/DROPNUL=0 W $C(0)_"<OK>:"_$C(0) Q
 S @("%KVRv=("_%KVRp_")"),$ET="H" G:'$L(%KVRv) OK U $P D MESSAGE("<GO ON>:",%KVRv,"<OK>:"_$C(0)) Q
OK S $ET="H" U $P W "<OK>:"_$C(0) Q
 ;
ERRT ;An error in a "t" request: the raw stream ends first. The code of a "t" request
 ;writes with DROPNUL on, its 0x00 bytes left out: only ours ends the stream.
 U $P:/DROPNUL=0 W *0
ERR ;An error in a request: $ZERROR to the client, who may read it; the job goes on
 S $ET="H" U $P W "<ERROR>:"_$E($TR($ZE,$C(0)),1,2048)_$C(0) S $EC="" Q
 ;
MESSAGE(tag,text,tail) ;A counted message and what follows it (tail), in one write where they
 ;fit in a string: one TCP segment
 I $L(text)>32740 W tag_$L(text)_$C(0),text W $G(tail) Q
 W tag_$L(text)_$C(0)_text_$G(tail) Q
 ;
FIELD() ;A text field of a frame: the bytes before its 0x00
 N f U $P:("B":$C(0)) R f Q f
 ;
PIECES(x) ;A counted field: its length, 0x00 and the bytes, in x(1), x(2)... of 32767 at most
 N i,n S n=$$FIELD H:n'?1.N  U $P:("B":"")
 F i=1:1 Q:n<1  R x(i)#$S(n>32767:32767,1:n) H:x(i)=""  S n=n-$L(x(i))
 Q
 ;
JOIN(x) ;The pieces as one string: MAXSTRING when they are longer than a string
 N i,s S s="" F i=1:1 Q:'$D(x(i))  S s=s_x(i)
 Q s
 ;
CALLBACK(request) ;The client's answer to the request: its callback hook's, "" without one
 N %KVRd,%KVRc,%KVRr S %KVRd=$IO D:$$TERMINAL INTERMINAL
 U $P D MESSAGE("<CALLBACK>:",request)
 S %KVRc=$$FIELD D PIECES(.%KVRr) H:%KVRc'="c"
 U %KVRd Q $$JOIN(.%KVRr)
 ;
CHUNK(text) ;One chunk of the reply, passed to the client's group-read hook
 N %KVRd S %KVRd=$IO D:$$TERMINAL INTERMINAL
 U $P D MESSAGE("<GO ON>:",text) U %KVRd Q
 ;
TERMINAL() ;In a "t" request, whose raw stream carries no messages
 Q $ET["ERRT^%KVRSRV"
 ;
INTERMINAL S $EC=",UKVRTERMINAL," Q  ;A callback or a chunk inside a "t" request
